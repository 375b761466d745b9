// How much a TCP peer has taken: the bytes it has acknowledged so far.
#pragma once

#include <cstdint>

namespace lumeko::server::detail {

// The bytes the peer of the connected TCP socket has acknowledged (0 when unknown).
std::uint64_t bytesAcked(int fd);

}  // namespace lumeko::server::detail
