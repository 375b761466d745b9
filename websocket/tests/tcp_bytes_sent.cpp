// The bytes a TCP socket has sent, from the kernel's tcp_info. glibc's copy of that
// record predates the field, and <linux/tcp.h> clashes with the <netinet/tcp.h> that
// Asio includes, so this one reading lives apart.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace wstest::detail {

long tcpBytesSent(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return -1;
    return static_cast<long>(info.tcpi_bytes_sent);
}

}  // namespace wstest::detail
