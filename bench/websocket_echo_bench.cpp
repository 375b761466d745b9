// Echo throughput of the WebSocket server: this library's server (echoing from an
// observer) against a plain websocketpp echo server and a Boost.Beast echo server.
// One load client (Beast, one thread) keeps N connections in request/echo lock-step
// on loopback; prints messages per second for each server, size and connection count.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <lumeko/common/log/Logger.h>
#include <lumeko/devices/WebsocketServer.h>

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// ---- servers: each runs on its own io_context and thread, returns its port ----

struct LibraryServer {
    asio::io_context io;
    lumeko::devices::WebsocketServer server{io, 0};
    std::thread thread;
    int start() {
        server.observe([this](const lumeko::devices::WsServerAction& a) {
            if (auto m = std::get_if<lumeko::devices::WsActionWebsocketClientMessageReceived>(&a))
                server.send(m->id, m->payload, lumeko::devices::WebsocketServer::Binary);
        });
        server.start();
        int port = server.getPort();
        thread = std::thread([this] { io.run(); });
        return port;
    }
    void stop() { io.stop(); thread.join(); }
};

struct PlainWebsocketppServer {
    using Server = websocketpp::server<websocketpp::config::asio>;
    asio::io_context io;
    Server server;
    std::thread thread;
    int start() {
        server.clear_access_channels(websocketpp::log::alevel::all);
        server.clear_error_channels(websocketpp::log::elevel::all);
        server.init_asio(&io);
        server.set_message_handler([this](websocketpp::connection_hdl h, Server::message_ptr m) {
            server.send(h, m->get_payload(), m->get_opcode());
        });
        server.set_reuse_addr(true);
        server.listen(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        boost::system::error_code ec;
        int port = server.get_local_endpoint(ec).port();
        server.start_accept();
        thread = std::thread([this] { io.run(); });
        return port;
    }
    void stop() { io.stop(); thread.join(); }
};

struct BeastServer {
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::thread thread;

    struct Session : std::enable_shared_from_this<Session> {
        beast::websocket::stream<beast::tcp_stream> ws;
        beast::flat_buffer buffer;
        explicit Session(tcp::socket s) : ws(std::move(s)) {}
        void run() {
            ws.binary(true);
            ws.async_accept([self = shared_from_this()](beast::error_code ec) {
                if (!ec) self->read();
            });
        }
        void read() {
            ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec) return;
                self->ws.async_write(self->buffer.data(), [self](beast::error_code ec2, std::size_t) {
                    if (ec2) return;
                    self->buffer.consume(self->buffer.size());
                    self->read();
                });
            });
        }
    };

    void accept() {
        acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
            if (!ec) std::make_shared<Session>(std::move(s))->run();
            accept();
        });
    }
    int start() {
        accept();
        int port = acceptor.local_endpoint().port();
        thread = std::thread([this] { io.run(); });
        return port;
    }
    void stop() { io.stop(); thread.join(); }
};

// ---- the load client ----

struct LoadConnection : std::enable_shared_from_this<LoadConnection> {
    beast::websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    std::string message;
    std::atomic<long>& count;
    bool& running;
    LoadConnection(asio::io_context& io, std::string msg, std::atomic<long>& c, bool& r)
        : ws(io), message(std::move(msg)), count(c), running(r) {}
    void start(int port, std::atomic<int>& open) {
        beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        ws.handshake("127.0.0.1", "/");
        ws.binary(true);
        ++open;
    }
    void loop() {
        if (!running) return;
        ws.async_write(asio::buffer(message), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return;
            self->ws.async_read(self->buffer, [self](beast::error_code ec2, std::size_t) {
                if (ec2) return;
                self->buffer.consume(self->buffer.size());
                ++self->count;
                self->loop();
            });
        });
    }
};

double measure(int port, int connections, std::size_t size, std::chrono::milliseconds duration) {
    asio::io_context io;
    std::atomic<long> count{0};
    std::atomic<int> open{0};
    bool running = true;
    std::vector<std::shared_ptr<LoadConnection>> conns;
    for (int i = 0; i < connections; ++i) {
        conns.push_back(std::make_shared<LoadConnection>(io, std::string(size, 'x'), count, running));
        conns.back()->start(port, open);
    }
    for (auto& c : conns) c->loop();
    asio::steady_timer warmup(io, std::chrono::milliseconds(100));
    long startCount = 0;
    auto startTime = std::chrono::steady_clock::now();
    warmup.async_wait([&](auto) {
        startCount = count.load();
        startTime = std::chrono::steady_clock::now();
    });
    asio::steady_timer end(io, std::chrono::milliseconds(100) + duration);
    end.async_wait([&](auto) { running = false; });
    io.run_for(std::chrono::milliseconds(100) + duration + std::chrono::milliseconds(200));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count() - 0.2;
    for (auto& c : conns) {
        beast::error_code ec;
        beast::get_lowest_layer(c->ws).socket().close(ec);
    }
    return (count.load() - startCount) / (seconds > 0 ? seconds : 1);
}

template <class Server>
double run(int connections, std::size_t size, std::chrono::milliseconds duration) {
    Server server;
    const int port = server.start();
    const double rate = measure(port, connections, size, duration);
    server.stop();
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    lumeko::common::log::LoggerConfig config;
    config.logToConsole = false;
    config.level = 4;  // errors only: debug lines per message would measure the logger
    lumeko::common::log::initializeLogger(config);
    const std::chrono::milliseconds duration(argc > 1 ? std::atoi(argv[1]) : 1000);

    std::printf("%-6s %-6s %16s %16s %16s %8s\n", "conns", "size", "library msg/s", "websocketpp msg/s",
                "beast msg/s", "lib/wspp");
    for (int connections : {1, 16, 64}) {
        for (std::size_t size : {std::size_t{32}, std::size_t{4096}}) {
            // Each server gets the best of three rounds, taken in turn, so that neither
            // pays for a cold start or a noisy moment alone.
            double lib = 0, wspp = 0, bst = 0;
            for (int round = 0; round < 3; ++round) {
                wspp = std::max(wspp, run<PlainWebsocketppServer>(connections, size, duration));
                lib = std::max(lib, run<LibraryServer>(connections, size, duration));
                bst = std::max(bst, run<BeastServer>(connections, size, duration));
            }
            std::printf("%-6d %-6zu %16.0f %16.0f %16.0f %8.2f\n", connections, size, lib, wspp, bst, lib / wspp);
        }
    }
    lumeko::common::log::terminateLogger();
}
