// An echo server on the library, run as a child process by the memory tests so that
// its peak memory can be read on its own. Prints "PORT n", then one line per
// connection event; limits given on the command line, the library's defaults otherwise:
//   ws-test-echo-server [--max-connections n] [--incomplete-timeout-ms n] [--max-buffered-bytes n]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <boost/asio/io_context.hpp>

#include "lumeko/devices/WebsocketServer.h"

using namespace lumeko::devices;

int main(int argc, char** argv) {
    boost::asio::io_context io;
    WebsocketServer server(io, 0);
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const unsigned long long value = std::strtoull(argv[i + 1], nullptr, 10);
        if (option == "--max-connections") {
            server.setMaxConnections(value);
        } else if (option == "--incomplete-timeout-ms") {
            server.setIncompleteMessageTimeout(std::chrono::milliseconds(value));
        } else if (option == "--max-buffered-bytes") {
            server.setMaxBufferedBytes(value);
        } else {
            std::fprintf(stderr, "unknown option %s\n", option.c_str());
            return 2;
        }
    }
    server.observe([&](const WsServerAction& action) {
        if (auto m = std::get_if<WsActionWebsocketClientMessageReceived>(&action)) {
            try {
                server.send(m->id, m->payload, WebsocketServer::Text);
            } catch (const std::exception& e) {
                std::printf("SENDFAILED %s %s\n", m->id.c_str(), e.what());
            }
        } else if (auto c = std::get_if<WsActionWebsocketClientConnected>(&action)) {
            std::printf("CONNECTED %s\n", c->id.c_str());
        } else if (auto c = std::get_if<WsActionWebsocketClientClosed>(&action)) {
            std::printf("CLOSED %s\n", c->id.c_str());
        } else if (auto f = std::get_if<WsActionWebsocketClientFailed>(&action)) {
            std::printf("FAILED %s\n", f->id.c_str());
        } else if (auto l = std::get_if<WsActionWebsocketListeningStarted>(&action)) {
            std::printf("PORT %d\n", l->port);
        }
        std::fflush(stdout);
    });
    server.start();
    io.run();
    return 0;
}
