// Closing after the answer without losing it: a client may still be sending (a refused
// body, a second request, a stray line end), and closing a socket with bytes unread makes
// the system reset the connection, throwing away whatever of the answer the client has
// not yet received. So the writing side is shut first, and what the client sends is read
// and thrown away until it closes, within bounds of time and bytes.
#pragma once

#include <chrono>
#include <cstddef>

namespace lumeko::services {

struct LingerLimits {
    // Once the client has taken the whole answer, how long its close may take.
    std::chrono::milliseconds afterTaken;
    // While it is still taking the answer, how long it may take none of it (0: no limit
    // besides `longest`).
    std::chrono::milliseconds stalled;
    // The whole wait at most, and the bytes thrown away at most.
    std::chrono::milliseconds longest;
    std::size_t bytes;
};

enum class LingerEnd {
    Closed,     // the client closed (or the reading side was shut here)
    Failed,     // the connection failed
    TimeUp,     // a time bound passed
    TooMuch,    // the client sent more than the bytes bound
};

// Shuts the writing side of the socket, then reads and discards until one of the ends
// above. The caller closes the socket afterwards.
LingerEnd lingerBeforeClose(int socket, const LingerLimits& limits);

}  // namespace lumeko::services
