// Waiting for a non-blocking socket with poll(2), bounded by a deadline, or for writing by
// the client's last progress.
#include "TimedStream.h"

#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>

namespace lumeko::services {

namespace {
// How often a write that waits looks whether the client has taken some of what it waits
// behind: the time-out is counted from the first look that saw it, a little later at most.
constexpr std::chrono::milliseconds lookForProgress{100};
}  // namespace

int unacknowledgedBytes(int socket) {
    int queued = 0;
    return ::ioctl(socket, TIOCOUTQ, &queued) == 0 ? queued : -1;
}

TimedStream::TimedStream(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds readTimeout,
                         std::chrono::milliseconds writeTimeout)
    : socket_(socket),
      writeTimeout_(writeTimeout),
      requestDeadline_(deadlineAfter(readTimeout)),
      readDeadline_(requestDeadline_) {
    socket_.non_blocking(true);
}

void TimedStream::limitReads(std::chrono::milliseconds timeout) {
    readDeadline_ = timeout.count() > 0 ? std::min(requestDeadline_, deadlineAfter(timeout)) : requestDeadline_;
}

TimedStream::Clock::time_point TimedStream::deadlineAfter(std::chrono::milliseconds timeout) const {
    return timeout.count() > 0 ? Clock::now() + timeout : Clock::time_point::max();
}

bool TimedStream::wait(bool forWriting, Clock::time_point deadline, boost::system::error_code& ec) {
    for (;;) {
        int waitMs = -1;
        if (deadline != Clock::time_point::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                ec = boost::asio::error::timed_out;
                return false;
            }
            waitMs = static_cast<int>(std::min<long long>(left, 60'000));
        }
        pollfd entry{socket_.native_handle(), static_cast<short>(forWriting ? POLLOUT : POLLIN), 0};
        const int ready = ::poll(&entry, 1, waitMs);
        if (ready > 0) return true;  // readable, writable, hung up or failed: the next call tells
        if (ready < 0 && errno != EINTR) {
            ec = boost::system::error_code(errno, boost::system::system_category());
            return false;
        }
    }
}

// The time-out runs from the start of the wait, and again from each look that finds the
// queue shorter than at the look before: only the client's acknowledgements shorten it
// while nothing is written. A wait starts when the socket has just taken a write, and it
// had room for it only at the answer's start or once the client had taken some, so the
// time-out counts from the client's last progress. When the queue cannot be read, it runs
// from the start of the wait alone.
bool TimedStream::waitForRoom(boost::system::error_code& ec) {
    if (writeTimeout_.count() <= 0) return wait(true, Clock::time_point::max(), ec);
    int queued = unacknowledgedBytes(socket_.native_handle());
    auto deadline = Clock::now() + writeTimeout_;
    for (;;) {
        if (wait(true, std::min(deadline, Clock::now() + lookForProgress), ec)) return true;
        if (ec != boost::asio::error::timed_out) return false;
        const int nowQueued = unacknowledgedBytes(socket_.native_handle());
        const auto now = Clock::now();
        if (nowQueued >= 0 && nowQueued < queued)
            deadline = now + writeTimeout_;
        else if (now >= deadline)
            return false;  // ec is timed_out
        queued = nowQueued;
        ec = {};
    }
}

}  // namespace lumeko::services
