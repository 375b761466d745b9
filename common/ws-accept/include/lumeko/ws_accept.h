// Accepting WebSocket clients on Asio without leaking descriptors into child programs and
// without spinning when the process runs out of descriptors. Shared by the WebSocket library's
// server and the framework's keyword WebSocket server (both accept on their listening socket
// themselves, then hand the socket to websocketpp).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include <boost/asio/ip/tcp.hpp>

namespace lumeko::devices::detail {

// How long accepting pauses when the process (or the system) has no descriptor left
// for a client: the waiting client stays in the listen queue meanwhile.
inline constexpr std::chrono::milliseconds acceptPauseAfterFailure(100);

// Accept errors after which the next client may be taken at once; every other one
// (no descriptor, no memory) would only repeat until something is freed.
inline bool transientAcceptError(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED || error == EPROTO;
}

// websocketpp opens the listening socket without close-on-exec and marks nothing before
// it is bound. The socket that gets bound is therefore a fresh one, opened
// close-on-exec: a program started meanwhile (from another thread) never inherits the
// listening socket, at most the unbound one the layer opened, which is closed here.
// Meant for websocketpp's tcp_pre_bind handler.
inline std::error_code reopenCloseOnExec(boost::asio::ip::tcp::acceptor& listening,
                                         const boost::asio::ip::tcp& protocol) {
    const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return std::error_code(errno, std::system_category());
    boost::system::error_code ec;
    boost::asio::socket_base::reuse_address reuse;  // as the layer set it
    listening.get_option(reuse, ec);
    listening.close(ec);
    listening.assign(protocol, fd, ec);
    if (!ec) listening.set_option(reuse, ec);
    if (ec) {
        if (!listening.is_open()) ::close(fd);
        return std::error_code(ec.value(), std::system_category());
    }
    return {};
}

// Takes one client from the (non-blocking) listening socket, close-on-exec from the start
// so that no program started meanwhile holds it. Returns the descriptor, or -1 with errno set.
inline int acceptCloseOnExec(boost::asio::ip::tcp::acceptor& listening) {
    return ::accept4(listening.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
}

}  // namespace lumeko::devices::detail
