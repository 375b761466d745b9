// HttpFileServer's life: listening, the accept loop on the worker thread, one
// thread per connection until its answer is in its socket, the lingering reader on the
// worker thread after it, and a stop that leaves no thread or socket behind.
#include "HttpFileServer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iostream>
#include <limits>
#include <system_error>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "AcceptPolicy.h"
#include "BodyLength.h"
#include "HttpConnection.h"
#include "Lingering.h"
#include "TimedStream.h"

namespace lumeko::services {

namespace {
constexpr std::chrono::milliseconds firstBackoff{50};
constexpr std::chrono::milliseconds longestBackoff{1000};
// Shortages of descriptors met less than this apart are one spell, logged once: longer than the
// longest back-off, so a shortage that lasts is one spell however long it lasts.
constexpr std::chrono::milliseconds shortageSpell{2 * longestBackoff};
// At the cap, how long a connection may go without a complete request head before it
// gives way to a waiting client: long enough for any real client to send its head,
// short enough that a flood of silent connections turns over quickly.
constexpr std::chrono::milliseconds graceAtCap{250};
// After the answer, what the client still sends is read and thrown away until it closes:
// for 2 s once it has taken the whole answer (time enough for its close to come), 30 s
// and 16 MiB at most, so that one that sends on without end is closed all the same.
constexpr std::chrono::milliseconds lingerAfterTaken{2000};
constexpr std::chrono::milliseconds lingerLongest{30000};
constexpr std::size_t lingerBytes = 16 * 1024 * 1024;
// Out of descriptors, lingering connections give up this many at a time, and a client is
// accepted while this many are free: for a file's open, the three it holds at once where the
// system opens below the root in one call (the root, the file found, the file opened); the
// walk of systems without that call holds one more for each folder on the way, so there a
// file deeper down may still find too few. For a client, its socket as well.
constexpr std::size_t descriptorsForAnOpen = 3;
constexpr std::size_t descriptorsForAClient = descriptorsForAnOpen + 1;

bool outOfDescriptors(const boost::system::error_code& ec) {
    return ec.category() == boost::system::system_category() && (ec.value() == EMFILE || ec.value() == ENFILE);
}

// 0 when `count` descriptors are free now (copies of `fd` taken and closed again), else the
// system's reason.
int descriptorsFree(int fd, std::size_t count) {
    std::array<int, descriptorsForAClient> taken{};
    std::size_t got = 0;
    int error = 0;
    for (; got < count && got < taken.size(); ++got) {
        taken[got] = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (taken[got] < 0) {
            error = errno;
            break;
        }
    }
    for (std::size_t i = 0; i < got; ++i) ::close(taken[i]);
    return error;
}

// One line on standard error, written at once so that threads do not mix lines.
void errorLine(const std::string& text) { std::cerr << text + "\n" << std::flush; }
}  // namespace

HttpFileServer::HttpFileServer(const std::string& address, std::uint16_t port, const std::string& documentRoot)
    : acceptor_(ioContext_),
      documentRoot_(documentRoot),
      roomTimer_(ioContext_),
      acceptRetry_(ioContext_),
      lingering_(std::make_unique<LingeringReader>(ioContext_, LingerLimits{})) {
    boost::system::error_code ec;
    // Not inherited by child processes, and never blocking the accept loop on a client
    // that left the queue before it was taken.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) {
        ec.assign(errno, boost::system::system_category());
    } else {
        acceptor_.assign(boost::asio::ip::tcp::v4(), listener, ec);
        if (ec) ::close(listener);
    }
    if (ec) {
        errorLine("Error opening acceptor: " + ec.message());
        return;
    }
    acceptor_.set_option(boost::asio::socket_base::reuse_address(true), ec);
    if (ec) {
        errorLine("Error setting reuse_address: " + ec.message());
        return;
    }
    const auto ip = boost::asio::ip::make_address(address);
    acceptor_.bind({ip, port}, ec);
    if (ec) {
        errorLine("Error binding to address: " + ec.message());
        return;
    }
    acceptor_.listen(boost::asio::socket_base::max_listen_connections, ec);
    if (ec) {
        errorLine("Error listening: " + ec.message());
        return;
    }
    listening_ = true;
    std::cout << "HTTP Server listening on " << address << ":" << port << std::endl;
    std::cout << "Serving directory: " << documentRoot_ << std::endl;
}

HttpFileServer::~HttpFileServer() {
    stop();
    if (acceptor_.is_open()) {
        boost::system::error_code ec;
        acceptor_.close(ec);
        if (ec) errorLine("Error closing acceptor: " + ec.message());
    }
}

void HttpFileServer::start() {
    if (running_) return;
    if (!listening_) {
        errorLine("HTTP Server is not listening, not starting");
        return;
    }
    lingering_->setLimits({lingerAfterTaken, writeTimeout_, lingerLongest, lingerBytes, maxLingering_});
    running_ = true;
    keepRunning_.emplace(ioContext_.get_executor());
    worker_ = std::thread([this] {
        accept_next();
        ioContext_.run();
    });
}

void HttpFileServer::stop() {
    if (!running_.exchange(false)) return;
    keepRunning_.reset();
    ioContext_.stop();
    worker_.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
    listening_ = false;

    // Sockets first: a thread waiting on its client wakes up and ends.
    std::list<std::shared_ptr<HttpConnection>> all;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        all.swap(connections_);
    }
    for (const auto& connection : all) connection->shutDown();
    for (const auto& connection : all)
        if (connection->thread.joinable()) connection->thread.join();

    // The answered connections: those lingering close now, and those handed over since the
    // I/O context stopped close as their hand-over runs, each after reading what its client
    // sent; what was waiting ends.
    lingering_->closeAll();
    ioContext_.restart();
    ioContext_.poll();
    acceptWaiting_ = false;
    acceptPaused_ = false;
    acceptWithoutReserve_ = false;
}

std::uint64_t HttpFileServer::run() {
    accept_next();
    return ioContext_.run();
}

void HttpFileServer::setMaxConnections(std::size_t count) { maxConnections_ = count; }
void HttpFileServer::setReadTimeout(std::chrono::milliseconds timeout) { readTimeout_ = timeout; }
void HttpFileServer::setHeaderTimeout(std::chrono::milliseconds timeout) { headerTimeout_ = timeout; }
void HttpFileServer::setWriteTimeout(std::chrono::milliseconds timeout) { writeTimeout_ = timeout; }
void HttpFileServer::setMaxLingering(std::size_t count) { maxLingering_ = count; }

std::uint16_t HttpFileServer::local_port() const {
    if (!listening_) return 0;
    boost::system::error_code ec;
    const auto local = acceptor_.local_endpoint(ec);
    return ec ? 0 : local.port();
}

// Joins the threads of finished connections; returns how many are still being served.
std::size_t HttpFileServer::reap_connections() {
    std::list<std::shared_ptr<HttpConnection>> finished;
    std::size_t active = 0;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if ((*it)->done) {
                finished.splice(finished.end(), connections_, it++);
            } else {
                ++active;
                ++it;
            }
        }
    }
    for (const auto& connection : finished) connection->thread.join();
    return active;
}

void HttpFileServer::accept_next() {
    if (!running_ || !acceptor_.is_open() || acceptWaiting_) return;
    acceptPaused_ = false;
    acceptWaiting_ = true;
    acceptor_.async_wait(boost::asio::ip::tcp::acceptor::wait_read, [this](const boost::system::error_code& ec) {
        acceptWaiting_ = false;
        if (ec) {
            on_accepted(ec, boost::asio::ip::tcp::socket(ioContext_));
            return;
        }
        accept_waiting();
    });
}

// A client waits in the listening queue: take it when there is a place, or make one.
void HttpFileServer::accept_waiting() {
    if (!running_) return;
    if (maxConnections_ != 0 && reap_connections() >= maxConnections_) {
        make_room();
        return;
    }
    boost::asio::ip::tcp::socket socket(ioContext_);
    // Taken only while its socket and the open of its file find descriptors free: a crowd taken
    // at once would otherwise hold every one, and none of them could open its file. After the
    // longest back-off with nothing to free, though, it is taken as long as its socket finds
    // one: the missing ones may be held elsewhere in the process for good, and it is answered
    // all the same (500 when its file cannot be opened), once lingering connections have given
    // theirs up. That holds for the spell of shortage it was decided in only.
    if (std::chrono::steady_clock::now() - lastShortage_ >= shortageSpell) acceptWithoutReserve_ = false;
    const int reserve = descriptorsFree(acceptor_.native_handle(), descriptorsForAClient);
    if (reserve != 0 && (!acceptWithoutReserve_ || lingering_->size() > 0)) {
        on_accepted(boost::system::error_code(reserve, boost::system::system_category()), std::move(socket));
        return;
    }
    const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            accept_next();  // the client left before it was taken
            return;
        }
        on_accepted(boost::system::error_code(errno, boost::system::system_category()), std::move(socket));
        return;
    }
    boost::system::error_code ec;
    socket.assign(boost::asio::ip::tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
    } else {
        // One client for each time the back-off ran out. Taken without its reserve, the back-off
        // stays at its longest: in a shortage that lasts, the clients still waiting are taken one
        // such back-off apart at most, not each after a climb of its own.
        acceptWithoutReserve_ = false;
        if (reserve == 0) acceptBackoff_ = std::chrono::milliseconds(0);
    }
    on_accepted(ec, std::move(socket));
}

// Every place (or every descriptor) is taken and a client waits. One connection gives way
// to it at a time: the one that came first among those without a complete request head that
// have had their grace and hold no bytes not yet read. While none may, the accept loop pauses
// until a connection ends, bytes that were waiting have been read, or one has had its grace.
// Connections with a complete head keep their places until their answers are in their
// sockets. The place itself frees when the thread of the connection that gave way has
// ended, so the cap bounds the threads too.
HttpFileServer::Room HttpFileServer::make_room() {
    using Clock = std::chrono::steady_clock;
    acceptPaused_ = true;
    const auto now = Clock::now();
    auto lookAgain = Clock::time_point::max();
    {
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        for (const auto& connection : connections_) {
            if (connection->done) continue;
            switch (connection->makeRoom(now, graceAtCap)) {
                case HttpConnection::Room::Settled:
                    continue;
                case HttpConnection::Room::HeadArriving:  // its thread reads them at once
                    lookAgain = std::min(lookAgain, now + std::chrono::milliseconds(20));
                    continue;
                case HttpConnection::Room::TooYoung:
                    // Younger than its grace, and the later ones younger still.
                    lookAgain = std::min(lookAgain, connection->accepted() + graceAtCap);
                    continue;
                case HttpConnection::Room::GivingWay:  // one at a time: wait for it to end
                case HttpConnection::Room::GaveWay:
                    return Room::GivingWay;
            }
        }
    }
    if (lookAgain == Clock::time_point::max()) return Room::None;
    roomTimer_.expires_at(lookAgain);
    roomTimer_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec && acceptPaused_) accept_next();
    });
    return Room::Later;
}

void HttpFileServer::on_accepted(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket) {
    if (!ec) {
        acceptWantsDescriptor_ = false;
        if (running_) {
            auto connection = std::make_shared<HttpConnection>(std::move(socket));
            try {
                connection->thread = std::thread([this, connection] { serve_connection(connection); });
                std::lock_guard<std::mutex> lock(connectionsMutex_);
                connections_.push_back(connection);
            } catch (const std::system_error& e) {
                // No thread to be had: this client goes unserved, the server goes on.
                errorLine(std::string("Connection error: ") + e.what());
            }
        }
        accept_next();
        return;
    }
    bool nothingToFree = false;
    if (outOfDescriptors(ec)) {
        const auto now = std::chrono::steady_clock::now();
        if (now - lastShortage_ >= shortageSpell) {  // a new spell
            shortageLogged_ = false;
            acceptBackoff_ = std::chrono::milliseconds(0);
        }
        lastShortage_ = now;
        // Answered connections that only wait for their clients' close give theirs up, those
        // whose clients lose least first, so the client waiting is taken at once.
        if (lingering_->giveUp(descriptorsForAClient) > 0) {
            accept_next();
            return;
        }
        // Else a connection without a request head gives way, as at the cap; accepting goes on
        // when its thread has ended.
        const Room room = make_room();
        if (room == Room::GivingWay) return;
        nothingToFree = room == Room::None;
    }
    switch (acceptVerdict(ec)) {
        case AcceptVerdict::AcceptAgain:
            accept_next();
            return;
        case AcceptVerdict::Stop:
            if (ec != boost::asio::error::operation_aborted && running_) errorLine("Accept error: " + ec.message());
            return;
        case AcceptVerdict::BackOff: {
            acceptBackoff_ = std::clamp(acceptBackoff_ * 2, firstBackoff, longestBackoff);
            const bool shortage = outOfDescriptors(ec);
            acceptWantsDescriptor_ = shortage;
            if (!shortage || !shortageLogged_)
                errorLine("Accept error: " + ec.message() + ", retrying in " +
                          std::to_string(acceptBackoff_.count()) + " ms");
            shortageLogged_ = shortageLogged_ || shortage;
            // Out of descriptors with nothing to free even after the longest back-off: the next
            // try, this retry's or an earlier one when a connection comes to linger, takes the
            // client without them. Before that, connections in flight usually free theirs within
            // milliseconds, and a client taken without them could not open its file.
            if (nothingToFree && acceptBackoff_ == longestBackoff) acceptWithoutReserve_ = true;
            acceptRetry_.expires_after(acceptBackoff_);
            acceptRetry_.async_wait([this](const boost::system::error_code& waited) {
                if (!waited) accept_next();
            });
            return;
        }
    }
}

void HttpFileServer::release_lingering_descriptors() {
    // Nothing shared with the waiting thread: a stop may end the I/O context before this runs.
    if (running_) boost::asio::post(ioContext_, [this] { lingering_->giveUp(descriptorsForAnOpen); });
}

// Runs on the I/O context when a connection thread has finished: a paused accept
// loop has room again.
void HttpFileServer::on_connection_done() {
    if (!acceptPaused_) {
        reap_connections();
        return;
    }
    acceptPaused_ = false;
    accept_next();
}

void HttpFileServer::serve_connection(const std::shared_ptr<HttpConnection>& connection) {
    namespace http = boost::beast::http;
    try {
        TimedStream stream(connection->socket(), readTimeout_, writeTimeout_);
        boost::beast::flat_buffer buffer;
        http::request_parser<http::empty_body> parser;
        // No body is ever read, so no length is too large to be told apart from a bad one:
        // past the parser's own limit a head would end without an answer.
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        boost::system::error_code ec;
        // The head alone, within its own shorter time. A body is never waited for: a
        // client sending one slowly would hold a place for as long as it liked.
        stream.limitReads(headerTimeout_);
        http::read_header(stream, buffer, parser, ec);
        // The parser reads the fields only once the whole head has come, so these are
        // complete heads with a body length that contradicts itself or cannot be read.
        const bool badBodyFields = ec == http::error::bad_content_length || ec == http::error::bad_transfer_encoding;
        // The parser stops at the length it cannot read: the fields before it are in the
        // request, the rest of the head is still in the buffer.
        auto bodyFields = badBodyFields ? BodyFields::Unreadable : BodyFields::Read;
        const auto& taken = parser.get();
        if (ec == http::error::bad_content_length && taken.count(http::field::content_length) == 0 &&
            taken.count(http::field::transfer_encoding) == 0 &&
            announcesLengthBeyondReach({static_cast<const char*>(buffer.data().data()), buffer.size()}))
            bodyFields = BodyFields::BeyondReach;
        switch (connection->headEnded(!ec || badBodyFields)) {
            case HttpConnection::AfterHead::Answer:
                ec = answer_request(parser.get(), bodyFields, stream);
                if (ec) {
                    if (running_) errorLine("Connection error: " + ec.message());
                    // Let go by the write time-out or the minimum rate: the rest of the answer is
                    // never written, nor is what waits in the socket kept for it. Else (a stop, the
                    // client gone) the ordinary close below: what waits is still delivered.
                    if (ec == boost::asio::error::timed_out) connection->reset();
                    break;
                }
                // The whole answer is in the socket: the place and the thread free now, and the
                // lingering reader waits for the client's close.
                boost::asio::post(ioContext_, [this, socket = connection->handOff()]() mutable {
                    if (!running_) {
                        // Stopped meanwhile: the ordinary close, what the client sent read first.
                        discardUnread(socket.native_handle(), lingerBytes);
                        boost::system::error_code ignored;
                        socket.close(ignored);
                        return;
                    }
                    lingering_->adopt(std::move(socket));
                    // A client waiting for a descriptor need not wait out the back-off: this one
                    // can be given up for it now.
                    if (acceptWantsDescriptor_ && lingering_->size() > 0) {
                        acceptWantsDescriptor_ = false;
                        acceptRetry_.cancel();
                        accept_next();
                    }
                });
                break;
            case HttpConnection::AfterHead::GaveWay:
                if (running_) errorLine("Connection error: no complete request head while every place was taken");
                break;
            case HttpConnection::AfterHead::Failed:
                if (running_) errorLine("Connection error: " + ec.message());
                break;
        }
    } catch (const std::exception& e) {
        if (running_) errorLine(std::string("Connection error: ") + e.what());
    }
    connection->close();  // one request per connection (a socket handed over is closed already)
    connection->done = true;
    boost::asio::post(ioContext_, [this] { on_connection_done(); });
}

}  // namespace lumeko::services
