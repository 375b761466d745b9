// Echo throughput of the WebSocket server: this library's server (echoing from an
// observer) against a plain websocketpp echo server and a Boost.Beast echo server.
// One load client (Beast, one thread) keeps N connections in request/echo lock-step
// on loopback; prints messages per second for each server, size and connection count,
// and the server thread's CPU time per message (steadier than the rate on a busy machine).
//   websocket-echo-bench [ms-per-run] [--only library|websocketpp|beast] [--connections n] [--size bytes]
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

double threadSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Result {
    double rate = 0;           // messages per second
    double cpuPerMessage = 0;  // the server thread's CPU seconds per message
};

Result measure(int port, clockid_t serverClock, int connections, std::size_t size,
               std::chrono::milliseconds duration) {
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
    long startCount = 0, endCount = 0;
    double startCpu = 0, endCpu = 0;
    auto startTime = std::chrono::steady_clock::now(), endTime = startTime;
    warmup.async_wait([&](auto) {
        startCount = count.load();
        startCpu = threadSeconds(serverClock);
        startTime = std::chrono::steady_clock::now();
    });
    asio::steady_timer end(io, std::chrono::milliseconds(100) + duration);
    end.async_wait([&](auto) {
        running = false;
        endCount = count.load();
        endCpu = threadSeconds(serverClock);
        endTime = std::chrono::steady_clock::now();
    });
    // The window is the one between the two timers: the loops stop at the second, and
    // the io_context runs out of work soon after.
    io.run_for(std::chrono::milliseconds(100) + duration + std::chrono::milliseconds(200));
    const double seconds = std::chrono::duration<double>(endTime - startTime).count();
    for (auto& c : conns) {
        beast::error_code ec;
        beast::get_lowest_layer(c->ws).socket().close(ec);
    }
    Result result;
    result.rate = seconds > 0 ? static_cast<double>(endCount - startCount) / seconds : 0;
    if (endCount > startCount) result.cpuPerMessage = (endCpu - startCpu) / static_cast<double>(endCount - startCount);
    return result;
}

template <class Server>
Result run(int connections, std::size_t size, std::chrono::milliseconds duration) {
    Server server;
    const int port = server.start();
    clockid_t clock{};
    pthread_getcpuclockid(server.thread.native_handle(), &clock);
    const Result result = measure(port, clock, connections, size, duration);
    server.stop();
    return result;
}

// Best of the rounds: the highest rate, the lowest CPU time per message.
void keepBest(Result& best, const Result& r) {
    best.rate = std::max(best.rate, r.rate);
    if (r.cpuPerMessage > 0 && (best.cpuPerMessage == 0 || r.cpuPerMessage < best.cpuPerMessage))
        best.cpuPerMessage = r.cpuPerMessage;
}

}  // namespace

int main(int argc, char** argv) {
    lumeko::common::log::LoggerConfig config;
    config.logToConsole = false;
    config.level = 4;  // errors only: debug lines per message would measure the logger
    lumeko::common::log::initializeLogger(config);

    std::chrono::milliseconds duration(1000);
    std::string only;  // one server alone, for a profiler
    std::vector<int> connectionCounts{1, 16, 64};
    std::vector<std::size_t> sizes{32, 4096};
    bool usable = true;
    for (int i = 1; i < argc && usable; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--only") == 0 && hasValue) {
            only = argv[++i];
            usable = only == "library" || only == "websocketpp" || only == "beast";
        } else if (std::strcmp(argv[i], "--connections") == 0 && hasValue) {
            connectionCounts = {std::atoi(argv[++i])};
            usable = connectionCounts[0] > 0;
        } else if (std::strcmp(argv[i], "--size") == 0 && hasValue) {
            sizes = {static_cast<std::size_t>(std::atol(argv[++i]))};
            usable = sizes[0] > 0;
        } else {
            duration = std::chrono::milliseconds(std::atoi(argv[i]));
            usable = duration.count() > 0;
        }
    }
    if (!usable) {
        std::fprintf(stderr, "usage: %s [ms-per-run] [--only library|websocketpp|beast] [--connections n] "
                             "[--size bytes]\n", argv[0]);
        return 2;
    }
    const bool all = only.empty();

    std::printf("%-6s %-6s %14s %14s %14s %9s %9s %9s %8s %8s\n", "conns", "size", "library/s", "websocketpp/s",
                "beast/s", "lib us", "wspp us", "beast us", "lib/wspp", "cpu w/l");
    for (int connections : connectionCounts) {
        for (std::size_t size : sizes) {
            // Each server gets the best of three rounds, taken in turn, so that neither
            // pays for a cold start or a noisy moment alone.
            Result lib, wspp, bst;
            for (int round = 0; round < 3; ++round) {
                if (all || only == "websocketpp")
                    keepBest(wspp, run<PlainWebsocketppServer>(connections, size, duration));
                if (all || only == "library") keepBest(lib, run<LibraryServer>(connections, size, duration));
                if (all || only == "beast") keepBest(bst, run<BeastServer>(connections, size, duration));
            }
            // Rates, the server thread's CPU microseconds per message, the rate ratio and
            // the CPU ratio (websocketpp's CPU time per message over the library's).
            std::printf("%-6d %-6zu %14.0f %14.0f %14.0f %9.2f %9.2f %9.2f %8.2f %8.2f\n", connections, size,
                        lib.rate, wspp.rate, bst.rate, lib.cpuPerMessage * 1e6, wspp.cpuPerMessage * 1e6,
                        bst.cpuPerMessage * 1e6, wspp.rate > 0 ? lib.rate / wspp.rate : 0,
                        lib.cpuPerMessage > 0 ? wspp.cpuPerMessage / lib.cpuPerMessage : 0);
            std::fflush(stdout);
        }
    }
    lumeko::common::log::terminateLogger();
}
