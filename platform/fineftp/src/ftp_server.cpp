// The server object: accounts and settings, the listening socket, the connection limits (in all and
// per address) and the thread pool that runs every connection.
#include <fineftp/server.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <pthread.h>

#include "server_context.h"
#include "session.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace fineftp {

// Sits behind FtpServer. start and stop are serialised by run_mutex_, and io_ being set is what
// marks the server as running, so a second start fails and a stop before any start does nothing.
class FtpServerImpl {
public:
    FtpServerImpl(std::string address, std::uint16_t port) : address_(std::move(address)), port_(port) {}
    ~FtpServerImpl() { stop(); }

    bool start(std::size_t thread_count);
    void stop();
    // After start, this is the port actually bound, which is the one the system chose when port 0
    // was asked for; stop puts the configured value back.
    std::uint16_t port() const { return bound_port_.load(); }
    const std::string& address() const { return address_; }
    std::size_t threadCount() {
        std::lock_guard lock(run_mutex_);
        return threads_.size();
    }

    // Shared with every Session, each of which holds its own reference.
    const std::shared_ptr<detail::ServerContext> context = std::make_shared<detail::ServerContext>();

private:
    void acceptNext();
    void refuse(tcp::socket socket, const std::string& text);

    const std::string address_;
    const std::uint16_t port_;
    std::atomic<std::uint16_t> bound_port_{port_};
    std::mutex run_mutex_;  // start and stop
    std::unique_ptr<asio::io_context> io_;
    std::unique_ptr<tcp::acceptor> acceptor_;
    std::unique_ptr<asio::steady_timer> retry_timer_;
    // Keeps run() from returning while no handler is queued; stop resets it so the threads can
    // finish.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

bool FtpServerImpl::start(std::size_t thread_count) {
    std::lock_guard lock(run_mutex_);
    if (io_)
        return false;
    // Zero threads becomes one, and the concurrency hint is capped at 1024 so it fits the int.
    thread_count = std::max<std::size_t>(thread_count, 1);
    io_ = std::make_unique<asio::io_context>(static_cast<int>(std::min<std::size_t>(thread_count, 1024)));
    // The acceptor and the retry timer share one strand, so the accept handler, the retry and the
    // close posted by stop never run at the same time.
    acceptor_ = std::make_unique<tcp::acceptor>(asio::make_strand(*io_));
    retry_timer_ = std::make_unique<asio::steady_timer>(acceptor_->get_executor());
    boost::system::error_code ec;
    // Each step runs only if all before it succeeded, so ec holds the first failure, such as an
    // unparsable address or a port in use.
    const tcp::endpoint endpoint(asio::ip::make_address(address_, ec), port_);
    if (!ec)
        acceptor_->open(endpoint.protocol(), ec);
    if (!ec)
        acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor_->bind(endpoint, ec);
    if (!ec)
        acceptor_->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::cerr << "FTP server: cannot listen on " << address_ << ":" << port_ << ": " << ec.message() << "\n";
        // Emptying io_ leaves the server stopped, so start may be called again.
        retry_timer_.reset();
        acceptor_.reset();
        io_.reset();
        return false;
    }
    bound_port_ = acceptor_->local_endpoint(ec).port();
    // A previous stop left the context refusing sessions, so this must happen before the first
    // accept.
    context->allowSessions();
    // Taken before the threads start, or run() could return at once with nothing queued.
    work_.emplace(asio::make_work_guard(*io_));
    acceptNext();
    for (std::size_t i = 0; i < thread_count; ++i) {
        threads_.emplace_back([io = io_.get()] {
            // A client that closes its data connection in the middle of a download must fail that
            // transfer, not end the program: sendfile cannot be told to leave SIGPIPE out, so the
            // signal stays blocked on the threads that send (and is taken there, session_transfer.cpp).
            sigset_t pipe;
            ::sigemptyset(&pipe);
            ::sigaddset(&pipe, SIGPIPE);
            ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            // A handler that throws is logged and run() is entered again; a thread ends only when
            // run() returns normally, after stop has released the work guard and the pending
            // handlers are done.
            for (;;) {
                try {
                    io->run();
                    return;
                } catch (const std::exception& e) {
                    std::cerr << "FTP server: " << e.what() << "\n";
                }
            }
        });
    }
    return true;
}

void FtpServerImpl::acceptNext() {
    // Only one accept is pending at a time, and each handler starts the next. Every connection
    // gets its own strand, so its handlers run one at a time while separate connections run in
    // parallel.
    acceptor_->async_accept(asio::make_strand(*io_), [this](boost::system::error_code ec, auto socket) {
        // Closed by stop: the loop ends here without being rearmed.
        if (!acceptor_->is_open())
            return;
        if (ec) {
            // Out of descriptors and the like: try again shortly instead of spinning.
            retry_timer_->expires_after(std::chrono::milliseconds(100));
            retry_timer_->async_wait([this](boost::system::error_code wait_ec) {
                if (!wait_ec && acceptor_->is_open())
                    acceptNext();
            });
            return;
        }
        tcp::socket connection(std::move(socket));
        const auto settings = context->settings();
        boost::system::error_code peer_ec;
        // IPv4-mapped IPv6 addresses are reduced to IPv4, so a client is counted under one key
        // whichever form it arrives in.
        const auto peer = detail::plainAddress(connection.remote_endpoint(peer_ec).address());
        if (peer_ec) {
            connection.close(peer_ec);  // gone already
        } else if (settings.max_connections != 0 &&
                   context->open_connections.load() >= static_cast<int>(settings.max_connections)) {
            // A max_connections of zero means no limit; with 100 allowed, the 101st concurrent
            // connection lands here. admitFrom was not called on this path, so there is no address
            // count to give back.
            refuse(std::move(connection), "421 Too many connections, try again later.\r\n");
        } else if (!context->admitFrom(peer.to_string(), settings.max_connections_per_address)) {
            // One address (a password guesser, say) cannot take the places of all others.
            refuse(std::move(connection), "421 Too many connections from your address, try again later.\r\n");
        } else {
            // The Session constructor and destructor keep open_connections, and the destructor
            // also calls leftFrom. A session dropped because registerSession refused it therefore
            // undoes both counts.
            auto session = std::make_shared<detail::Session>(std::move(connection), context, peer);
            if (context->registerSession(session))
                session->start();
        }
        acceptNext();
    });
}

void FtpServerImpl::refuse(tcp::socket socket, const std::string& text) {
    // The socket and the text stay alive through the handler's captures until the write ends;
    // whether or not it succeeds, the connection is then closed.
    auto held = std::make_shared<tcp::socket>(std::move(socket));
    auto message = std::make_shared<std::string>(text);
    asio::async_write(*held, asio::buffer(*message), [held, message](boost::system::error_code, std::size_t) {
        boost::system::error_code ec;
        held->shutdown(tcp::socket::shutdown_both, ec);
        held->close(ec);
    });
}

// Order matters. The acceptor closes, sessions are told to close and the work guard goes; only
// after every thread has joined are the timer, acceptor and io_context destroyed, because running
// handlers still use them.
void FtpServerImpl::stop() {
    std::lock_guard lock(run_mutex_);
    if (!io_)
        return;
    // Posted to the acceptor's strand because its accept handler may be running on another thread
    // at this moment.
    asio::post(acceptor_->get_executor(), [this] {
        boost::system::error_code ec;
        acceptor_->close(ec);
        retry_timer_->cancel();
    });
    // beginStop also marks the context as stopping, so a connection accepted before the acceptor
    // closes is dropped by registerSession instead of started.
    for (auto& session : context->beginStop())
        session->shutdown();
    work_.reset();
    for (auto& t : threads_)
        t.join();
    threads_.clear();
    retry_timer_.reset();
    acceptor_.reset();
    io_.reset();
    bound_port_ = port_;
}

FtpServer::FtpServer(const std::string& address, std::uint16_t port)
    : impl_(std::make_unique<FtpServerImpl>(address, port)) {}

FtpServer::FtpServer(std::uint16_t port) : FtpServer("0.0.0.0", port) {}

FtpServer::~FtpServer() = default;
FtpServer::FtpServer(FtpServer&&) noexcept = default;
FtpServer& FtpServer::operator=(FtpServer&&) noexcept = default;

bool FtpServer::addUser(const std::string& username, const std::string& password,
                        const std::string& local_root_path, Permission permissions) {
    // These names are kept for the anonymous account, and login maps "ftp" to it.
    if (username == "anonymous" || username == "ftp")
        return false;
    return impl_->context->addAccount(username, {password, local_root_path, permissions, false});
}

bool FtpServer::addUserAnonymous(const std::string& local_root_path, Permission permissions) {
    // It gets an empty password because login never checks the password of an anonymous account.
    return impl_->context->addAccount("anonymous", {"", local_root_path, permissions, true});
}

bool FtpServer::start(std::size_t thread_count) { return impl_->start(thread_count); }

void FtpServer::stop() { impl_->stop(); }

int FtpServer::getOpenConnectionCount() { return impl_->context->open_connections.load(); }

std::uint16_t FtpServer::getPort() { return impl_->port(); }

std::string FtpServer::getAddress() { return impl_->address(); }

std::size_t FtpServer::getThreadCount() { return impl_->threadCount(); }

// Each connection copies the settings when it is accepted, so a change reaches only later
// connections.
void FtpServer::setMaxConnections(std::size_t max_connections) {
    impl_->context->setMaxConnections(max_connections);
}

void FtpServer::setMaxConnectionsPerAddress(std::size_t max_connections) {
    impl_->context->setMaxConnectionsPerAddress(max_connections);
}

void FtpServer::setIdleTimeout(std::chrono::milliseconds timeout) { impl_->context->setIdleTimeout(timeout); }

void FtpServer::setDataTimeout(std::chrono::milliseconds timeout) { impl_->context->setDataTimeout(timeout); }

void FtpServer::setLoginTimeout(std::chrono::milliseconds timeout) { impl_->context->setLoginTimeout(timeout); }

void FtpServer::setFailedLoginDelay(std::chrono::milliseconds delay) { impl_->context->setFailedLoginDelay(delay); }

}  // namespace fineftp
