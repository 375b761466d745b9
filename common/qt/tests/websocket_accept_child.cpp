// A WebSocket echo server behind the acceptor, for the tests that run a process out of
// descriptors: given a number, it keeps only that many descriptors free once it listens.
// Prints "port N" when it is ready and ends when its standard input closes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QWebSocket>
#include <QWebSocketServer>

#include "websocketaccept.h"

namespace {

// The descriptor limit that leaves exactly `spare` numbers free below it.
rlim_t limitLeaving(int spare) {
    std::vector<int> open;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != ::dirfd(dir)) open.push_back(std::atoi(entry->d_name));
    ::closedir(dir);
    std::sort(open.begin(), open.end());
    int limit = spare;
    for (int fd : open)
        if (fd < limit) ++limit;
    return static_cast<rlim_t>(limit);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int spare = argc > 1 ? std::atoi(argv[1]) : 0;
    QWebSocketServer server(QStringLiteral("acceptor-test"), QWebSocketServer::NonSecureMode);
    auto* acceptor = new lumeko::qt::WebSocketAcceptor(&server);
    if (!acceptor->listen(QHostAddress(QHostAddress::LocalHost), 0)) return 2;
    QObject::connect(&server, &QWebSocketServer::newConnection, [&server] {
        while (QWebSocket* socket = server.nextPendingConnection()) {
            if (!lumeko::qt::WebSocketAcceptor::keepIfOpen(socket)) continue;
            socket->setParent(&server);  // those still open at the end go with it
            QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                             [socket](const QString& text) { socket->sendTextMessage(text); });
            QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [] {
        char byte = 0;
        if (::read(STDIN_FILENO, &byte, 1) <= 0) QCoreApplication::quit();
    });
    if (spare > 0) {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
        limit.rlim_cur = limitLeaving(spare);
        if (limit.rlim_cur == 0 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
    }
    std::printf("port %d\n", acceptor->serverPort());
    std::fflush(stdout);
    return QCoreApplication::exec();
}
