// Bytes acknowledged by a TCP peer, from the kernel's TCP_INFO. The C library's tcp_info
// lacks the field, so this file uses the kernel's header (and nothing that includes the
// C library's netinet/tcp.h).
#include "PeerProgress.h"

#include <cstddef>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace lumeko::server::detail {

std::uint64_t bytesAcked(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
    if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return 0;
    return info.tcpi_bytes_acked;
}

}  // namespace lumeko::server::detail
