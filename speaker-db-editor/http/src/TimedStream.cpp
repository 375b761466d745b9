// Waiting for a non-blocking socket with poll(2), bounded by a deadline.
#include "TimedStream.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace lumeko::services {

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

}  // namespace lumeko::services
