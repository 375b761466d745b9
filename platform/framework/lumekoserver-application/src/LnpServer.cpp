// LNP endpoint on Boost.Asio: an acceptor and line-reading sessions on the server's thread.
#include "LnpServer.h"

#include <deque>
#include <utility>  // Boost 1.74 Asio uses std::exchange without including it
#include <list>
#include <thread>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "lumeko/server/Keywords.h"

namespace lumeko::server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// What one queued line costs beyond its bytes (the string and the queue's slot), so a
// flood of tiny replies is bounded as well.
constexpr std::size_t kQueueEntryOverhead = 64;

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, std::function<void(std::shared_ptr<Session>, const std::string&)> onLine,
            std::function<void(std::shared_ptr<Session>)> onClose)
        : socket_(std::move(socket)), onLine_(std::move(onLine)), onClose_(std::move(onClose)) {}

    void start() { read(); }
    void send(std::string line) { sendLine(std::make_shared<const std::string>(std::move(line) + "\n")); }
    // A line that ends in a line break; every session can share one (a broadcast).
    void sendLine(std::shared_ptr<const std::string> line) {
        if (closed_) return;
        const std::size_t cost = line->size() + kQueueEntryOverhead;
        if (queuedBytes_ + cost > LnpServer::kMaxQueuedBytes) {
            // The client does not read what it is sent: drop it (at once, with what the kernel
            // still holds for it) rather than grow without end.
            return close(true);
        }
        queuedBytes_ += cost;
        const bool idle = queue_.empty();
        queue_.push_back(std::move(line));
        if (idle) write();
    }
    // Sends the line, then closes once it is written.
    void sendAndClose(std::string line) {
        send(std::move(line));
        closeWhenWritten_ = true;
        if (queue_.empty()) close();
    }
    void close(bool abort = false) {
        if (closed_) return;
        closed_ = true;
        boost::system::error_code ignored;
        if (abort) socket_.set_option(tcp::socket::linger(true, 0), ignored);
        socket_.close(ignored);
        // The queue goes with the session, once the aborted operations have let go of it.
        onClose_(shared_from_this());
    }

private:
    void read() {
        asio::async_read_until(socket_, buffer_, '\n', [self = shared_from_this()](auto error, std::size_t n) {
            if (self->closed_) return;
            if (error == asio::error::not_found) {
                return self->sendAndClose(
                    nlohmann::json{{"error", "line longer than " + std::to_string(LnpServer::kMaxLineBytes) + " bytes"}}
                        .dump());
            }
            if (error) return self->close();
            std::string line(asio::buffers_begin(self->buffer_.data()), asio::buffers_begin(self->buffer_.data()) + n);
            self->buffer_.consume(n);
            if (!line.empty() && line.back() == '\n') line.pop_back();
            self->onLine_(self, line);
            if (!self->closed_) self->read();
        });
    }
    void write() {
        asio::async_write(socket_, asio::buffer(*queue_.front()), [self = shared_from_this()](auto error, std::size_t) {
            if (self->closed_) return;
            if (error) return self->close();
            self->queuedBytes_ -= self->queue_.front()->size() + kQueueEntryOverhead;
            self->queue_.pop_front();
            if (!self->queue_.empty())
                self->write();
            else if (self->closeWhenWritten_)
                self->close();
        });
    }

    tcp::socket socket_;
    asio::streambuf buffer_{LnpServer::kMaxLineBytes};
    std::deque<std::shared_ptr<const std::string>> queue_;
    std::size_t queuedBytes_ = 0;
    bool closed_ = false;
    bool closeWhenWritten_ = false;
    std::function<void(std::shared_ptr<Session>, const std::string&)> onLine_;
    std::function<void(std::shared_ptr<Session>)> onClose_;
};

}  // namespace

struct LnpServer::Impl : std::enable_shared_from_this<Impl> {
    std::string serverName;
    KeywordHandler onKeyword;
    HelloHandler onHello;
    std::chrono::milliseconds helloInterval{1000};
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::list<std::shared_ptr<Session>> sessions;
    std::thread thread;
    std::uint16_t port = 0;
    // Hello reports: at most one per interval, so a flood cannot fill the log.
    asio::steady_timer helloTimer{io};
    std::chrono::steady_clock::time_point nextHelloReport{};
    std::size_t unreportedHellos = 0;
    std::string latestHello;
    bool helloTimerArmed = false;

    std::string endpoint() const { return "tcp://127.0.0.1:" + std::to_string(port); }

    void accept() {
        acceptor.async_accept([self = shared_from_this()](auto error, tcp::socket socket) {
            if (error) return;
            auto session = std::make_shared<Session>(
                std::move(socket),
                [weak = std::weak_ptr<Impl>(self)](std::shared_ptr<Session> s, const std::string& line) {
                    if (auto impl = weak.lock()) impl->handle(s, line);
                },
                [weak = std::weak_ptr<Impl>(self)](std::shared_ptr<Session> s) {
                    if (auto impl = weak.lock()) impl->sessions.remove(s);
                });
            self->sessions.push_back(session);
            session->start();
            self->accept();
        });
    }

    void hello(const std::string& name) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextHelloReport && unreportedHellos == 0) {
            report(name);
            return;
        }
        ++unreportedHellos;
        latestHello = name;
        if (helloTimerArmed) return;
        helloTimerArmed = true;
        helloTimer.expires_at(nextHelloReport);
        helloTimer.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
            auto self = weak.lock();
            if (!self || error) return;
            self->helloTimerArmed = false;
            // The latest hello stands for itself; the others are counted.
            const std::size_t unreported = self->unreportedHellos - 1;
            self->unreportedHellos = 0;
            self->report(std::exchange(self->latestHello, {}), unreported);
        });
    }

    void report(const std::string& name, std::size_t unreported = 0) {
        nextHelloReport = std::chrono::steady_clock::now() + helloInterval;
        if (onHello) onHello(name, unreported);
    }

    void handle(const std::shared_ptr<Session>& session, const std::string& line) {
        const auto message = parseKeywordJson(line);
        if (!message.is_object()) {
            session->send(nlohmann::json{{"error", "not a JSON object"}}.dump());
            return;
        }
        if (message.contains("hello") && message["hello"].is_string()) {
            hello(message["hello"].get<std::string>());
            session->send(nlohmann::json{{"welcome", serverName}, {"endpoint", endpoint()}}.dump());
        } else if (message.contains("keyword") && message["keyword"].is_string()) {
            if (onKeyword) onKeyword(message["keyword"].get_ref<const std::string&>());
        } else {
            session->send(nlohmann::json{{"error", "unknown request"}}.dump());
        }
    }
};

LnpServer::LnpServer(std::string serverName, KeywordHandler onKeyword, HelloHandler onHello,
                     std::chrono::milliseconds helloInterval)
    : impl_(std::make_shared<Impl>()) {
    impl_->serverName = std::move(serverName);
    impl_->onKeyword = std::move(onKeyword);
    impl_->onHello = std::move(onHello);
    impl_->helloInterval = helloInterval;
}

LnpServer::~LnpServer() { stop(); }

void LnpServer::start() {
    tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
    impl_->acceptor.open(at.protocol());
    impl_->acceptor.bind(at);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    impl_->accept();
    impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

void LnpServer::stop() {
    if (!impl_->thread.joinable()) return;
    asio::post(impl_->io, [impl = impl_] {
        boost::system::error_code ignored;
        impl->acceptor.close(ignored);
        impl->helloTimer.cancel();
        // Closing a session removes it from the list: close copies.
        const auto sessions = impl->sessions;
        for (auto& s : sessions) s->close();
        impl->sessions.clear();
    });
    // Closing ends every pending operation, so the thread's run returns by itself.
    impl_->thread.join();
    impl_->port = 0;
}

std::uint16_t LnpServer::port() const { return impl_->port; }

void LnpServer::broadcast(const std::string& keywordEvent) {
    // One line for every session: a large event is not copied per client.
    auto line = std::make_shared<const std::string>(nlohmann::json{{"keywordEvent", keywordEvent}}.dump() + "\n");
    asio::post(impl_->io, [impl = impl_, line = std::move(line)] {
        // A session that is closed for its backlog leaves the list: walk a copy.
        const auto sessions = impl->sessions;
        for (auto& s : sessions) s->sendLine(line);
    });
}

}  // namespace lumeko::server
