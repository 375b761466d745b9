// How much a TCP peer has taken: the bytes it has acknowledged so far, and what the program has
// written to the connection in all.
#pragma once

#include <cstdint>
#include <optional>

namespace lumeko::server::detail {

// The bytes the peer of the connected TCP socket has acknowledged; none when the system does
// not tell.
std::optional<std::uint64_t> bytesAcked(int fd);
// The bytes written to the connected TCP socket so far (acknowledged or still in the system's
// send queue); none when the system does not tell.
std::optional<std::uint64_t> bytesWritten(int fd);

}  // namespace lumeko::server::detail
