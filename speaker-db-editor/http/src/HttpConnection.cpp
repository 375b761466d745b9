// A connection's place at the cap: giving way to a waiting client, the head that arrives
// meanwhile, and handing the answered socket over.
#include "HttpConnection.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include "Lingering.h"

namespace lumeko::services {

namespace {
// Read before the close at most: more than a socket's receive buffer holds.
constexpr std::size_t unreadAtClose = 16 * 1024 * 1024;
}  // namespace

HttpConnection::HttpConnection(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

HttpConnection::Room HttpConnection::makeRoom(Clock::time_point now, std::chrono::milliseconds grace) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || headDone_) return Room::Settled;
    if (gaveWay_) return Room::GivingWay;
    int unread = 0;
    if (::ioctl(socket_.native_handle(), FIONREAD, &unread) == 0 && unread > 0) return Room::HeadArriving;
    if (now < accepted_ + grace) return Room::TooYoung;
    // Only reading ends: its thread may have read the head's last bytes a moment ago and
    // not yet said so, and that head is answered over the side still open.
    gaveWay_ = true;
    ::shutdown(socket_.native_handle(), SHUT_RD);
    return Room::GaveWay;
}

HttpConnection::AfterHead HttpConnection::headEnded(bool complete) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (complete) {
        headDone_ = true;
        return AfterHead::Answer;
    }
    return gaveWay_ ? AfterHead::GaveWay : AfterHead::Failed;
}

boost::asio::ip::tcp::socket HttpConnection::handOff() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    return std::move(socket_);
}

void HttpConnection::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!socket_.is_open()) {  // handed over, or closed already
        closed_ = true;
        return;
    }
    boost::system::error_code ec;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    // What the client sent and nobody read (a stray line end, a second request): left unread,
    // the close would be a reset, throwing away what the socket still holds of an answer that a
    // stop or a failure cut short.
    discardUnread(socket_.native_handle(), unreadAtClose);
    socket_.close(ec);
    closed_ = true;
}

void HttpConnection::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    boost::system::error_code ec;
    socket_.set_option(boost::asio::socket_base::linger(true, 0), ec);
    socket_.close(ec);
    closed_ = true;
}

void HttpConnection::shutDown() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!closed_) ::shutdown(socket_.native_handle(), SHUT_RDWR);
}

}  // namespace lumeko::services
