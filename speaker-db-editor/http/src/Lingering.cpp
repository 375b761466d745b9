// Reading and throwing away what a client sends after its answer, until it closes or a
// bound is reached; the answer's unacknowledged bytes tell whether it is still taking it.
#include "Lingering.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

namespace lumeko::services {

namespace {
// Bytes sent and not yet acknowledged by the client (the FIN counts as one); -1 when unknown.
int unacknowledged(int socket) {
    int queued = 0;
    return ::ioctl(socket, TIOCOUTQ, &queued) == 0 ? queued : -1;
}
}  // namespace

LingerEnd lingerBeforeClose(int socket, const LingerLimits& limits) {
    using Clock = std::chrono::steady_clock;
    if (::shutdown(socket, SHUT_WR) != 0) return LingerEnd::Failed;
    const auto start = Clock::now();
    const auto hardEnd = start + limits.longest;
    std::size_t discarded = 0;
    int queued = unacknowledged(socket);
    auto lastTaken = start;            // when the client last took some of the answer
    auto takenAt = Clock::time_point::max();  // when it had taken all of it
    std::array<char, 16384> sink;
    for (;;) {
        const ssize_t n = ::recv(socket, sink.data(), sink.size(), MSG_DONTWAIT);
        if (n == 0) return LingerEnd::Closed;
        if (n > 0) {
            discarded += static_cast<std::size_t>(n);
            if (discarded > limits.bytes) return LingerEnd::TooMuch;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return LingerEnd::Failed;

        const auto now = Clock::now();
        const int nowQueued = unacknowledged(socket);
        if (nowQueued != queued) lastTaken = now;
        queued = nowQueued;
        // Unknown counts as taken: the bounds still hold.
        if (queued <= 0 && takenAt == Clock::time_point::max()) takenAt = now;
        auto end = hardEnd;
        if (takenAt != Clock::time_point::max())
            end = std::min(end, takenAt + limits.afterTaken);
        else if (limits.stalled.count() > 0)
            end = std::min(end, lastTaken + limits.stalled);
        if (now >= end) return LingerEnd::TimeUp;
        // No readiness says the answer was taken: while it is on its way, look again soon.
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(end - now);
        if (takenAt == Clock::time_point::max()) wait = std::min(wait, std::chrono::milliseconds(20));
        pollfd entry{socket, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(std::min<long long>(wait.count(), INT_MAX))) < 0 && errno != EINTR)
            return LingerEnd::Failed;
    }
}

}  // namespace lumeko::services
