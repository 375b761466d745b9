// LNP endpoint on Boost.Asio: an acceptor and line-reading sessions on the server's thread.
#include "LnpServer.h"

#include <deque>
#include <utility>  // Boost 1.74 Asio uses std::exchange without including it
#include <list>
#include <thread>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

namespace lumeko::server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, std::function<void(std::shared_ptr<Session>, const std::string&)> onLine,
            std::function<void(std::shared_ptr<Session>)> onClose)
        : socket_(std::move(socket)), onLine_(std::move(onLine)), onClose_(std::move(onClose)) {}

    void start() { read(); }
    void send(std::string line) {
        const bool idle = queue_.empty();
        queue_.push_back(std::move(line) + "\n");
        if (idle) write();
    }
    void close() {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

private:
    void read() {
        asio::async_read_until(socket_, buffer_, '\n', [self = shared_from_this()](auto error, std::size_t n) {
            if (error) return self->onClose_(self);
            std::string line(asio::buffers_begin(self->buffer_.data()), asio::buffers_begin(self->buffer_.data()) + n);
            self->buffer_.consume(n);
            if (!line.empty() && line.back() == '\n') line.pop_back();
            self->onLine_(self, line);
            self->read();
        });
    }
    void write() {
        asio::async_write(socket_, asio::buffer(queue_.front()), [self = shared_from_this()](auto error, std::size_t) {
            if (error) return self->onClose_(self);
            self->queue_.pop_front();
            if (!self->queue_.empty()) self->write();
        });
    }

    tcp::socket socket_;
    asio::streambuf buffer_{1 << 20};
    std::deque<std::string> queue_;
    std::function<void(std::shared_ptr<Session>, const std::string&)> onLine_;
    std::function<void(std::shared_ptr<Session>)> onClose_;
};

}  // namespace

struct LnpServer::Impl : std::enable_shared_from_this<Impl> {
    std::string serverName;
    KeywordHandler onKeyword;
    HelloHandler onHello;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::list<std::shared_ptr<Session>> sessions;
    std::thread thread;
    std::uint16_t port = 0;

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

    void handle(const std::shared_ptr<Session>& session, const std::string& line) {
        const auto message = nlohmann::json::parse(line, nullptr, false);
        if (!message.is_object()) {
            session->send(nlohmann::json{{"error", "not a JSON object"}}.dump());
            return;
        }
        if (message.contains("hello") && message["hello"].is_string()) {
            if (onHello) onHello(message["hello"].get<std::string>());
            session->send(nlohmann::json{{"welcome", serverName}, {"endpoint", endpoint()}}.dump());
        } else if (message.contains("keyword") && message["keyword"].is_string()) {
            if (onKeyword) onKeyword(message["keyword"].get<std::string>());
        } else {
            session->send(nlohmann::json{{"error", "unknown request"}}.dump());
        }
    }
};

LnpServer::LnpServer(std::string serverName, KeywordHandler onKeyword, HelloHandler onHello)
    : impl_(std::make_shared<Impl>()) {
    impl_->serverName = std::move(serverName);
    impl_->onKeyword = std::move(onKeyword);
    impl_->onHello = std::move(onHello);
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
        for (auto& s : impl->sessions) s->close();
        impl->sessions.clear();
    });
    // Closing ends every pending operation, so the thread's run returns by itself.
    impl_->thread.join();
    impl_->port = 0;
}

std::uint16_t LnpServer::port() const { return impl_->port; }

void LnpServer::broadcast(const std::string& keywordEvent) {
    asio::post(impl_->io, [impl = impl_, line = nlohmann::json{{"keywordEvent", keywordEvent}}.dump()] {
        for (auto& s : impl->sessions) s->send(line);
    });
}

}  // namespace lumeko::server
