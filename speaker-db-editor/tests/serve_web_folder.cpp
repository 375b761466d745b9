// Serves a folder over HTTP on the loopback address with the editor's file server,
// for the browser tests. Prints "PORT n" once listening; ends when standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "HttpFileServer.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    lumeko::services::HttpFileServer server("127.0.0.1", 0, argv[1]);
    if (server.local_port() == 0) return 1;
    server.start();
    std::printf("PORT %u\n", static_cast<unsigned>(server.local_port()));
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server.stop();
    return 0;
}
