// A WebSocket echo server behind the acceptor, for the tests that run a process out of
// descriptors: given a number, it keeps only that many descriptors free once it listens (0:
// no limit); given a second, it holds no more unfinished handshakes than that.
// Prints "port N" when it is ready and ends when its standard input closes. It keeps one
// descriptor aside. A "t" on its standard input takes one waiting connection off the listening
// socket past the acceptor and closes it, with the descriptor kept aside: the connection has
// gone before accepting resumes, which leaves a free descriptor and nobody waiting ("taken").
// A "k" keeps a descriptor aside again ("kept"), so that the process is short of one again
// without a connection accepted meanwhile.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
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

// The listening socket on `port`, or -1.
int listenerOn(quint16 port) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    int found = -1;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        int listening = 0;
        socklen_t size = sizeof listening;
        sockaddr_in at{};
        socklen_t length = sizeof at;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) == 0 && at.sin_family == AF_INET &&
            ntohs(at.sin_port) == port)
            found = fd;
    }
    ::closedir(dir);
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int spare = argc > 1 ? std::atoi(argv[1]) : 0;
    QWebSocketServer server(QStringLiteral("acceptor-test"), QWebSocketServer::NonSecureMode);
    lumeko::qt::HandshakeLimits limits;
    if (argc > 2) limits.maxPending = std::atoi(argv[2]);
    auto* acceptor = new lumeko::qt::WebSocketAcceptor(&server, limits);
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
    const int listener = listenerOn(acceptor->serverPort());
    int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (listener < 0 || kept < 0) return 2;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [listener, &kept] {
        char byte = 0;
        if (const ssize_t n = ::read(STDIN_FILENO, &byte, 1); n <= 0) {
            if (n < 0) std::perror("standard input");
            QCoreApplication::quit();
            return;
        }
        if (byte == 't' && kept >= 0) {
            ::close(std::exchange(kept, -1));
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) ::close(fd);
            std::printf(fd >= 0 ? "taken\n" : "nothing to take\n");
        } else if (byte == 'k' && kept < 0) {
            kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            std::printf(kept >= 0 ? "kept\n" : "nothing kept\n");
        }
        std::fflush(stdout);
    });
    if (spare > 0) {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
        limit.rlim_cur = limitLeaving(spare);
        if (limit.rlim_cur == 0 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
    }
    std::printf("port %d\n", acceptor->serverPort());
    std::fflush(stdout);
    const int status = QCoreApplication::exec();
    if (kept >= 0) ::close(kept);
    return status;
}
