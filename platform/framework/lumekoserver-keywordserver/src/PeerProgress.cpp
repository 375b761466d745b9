// Bytes acknowledged by a TCP peer, from the kernel's TCP_INFO, and the send queue from
// SIOCOUTQ. The C library's tcp_info lacks the field, so this file uses the kernel's header
// (and nothing that includes the C library's netinet/tcp.h).
#include "PeerProgress.h"

#include <cstddef>

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace lumeko::server::detail {

std::optional<std::uint64_t> bytesAcked(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
    return info.tcpi_bytes_acked;
}

std::optional<std::uint64_t> bytesWritten(int fd) {
    const auto acked = bytesAcked(fd);
    int queued = 0;
    if (!acked || ::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
    return *acked + static_cast<std::uint64_t>(queued);
}

}  // namespace lumeko::server::detail
