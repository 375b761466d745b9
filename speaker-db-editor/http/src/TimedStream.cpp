// Waiting for a non-blocking socket with poll(2), bounded by a deadline, or for writing by
// the client's last progress and the rate at which it takes the answer.
#include "TimedStream.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>

namespace lumeko::services {

namespace {
// How often a write that waits looks whether the client has taken some of what it waits
// behind: the time-out is counted from the first look that saw it, a little later at most.
constexpr std::chrono::milliseconds lookForProgress{100};
// What the client has taken is noted at most this many times over a write time-out: the
// rate is then measured over the time-out and at most a this-many'th of it more.
constexpr int takenNotesPerTimeout = 32;
}  // namespace

int unacknowledgedBytes(int socket) {
    int queued = 0;
    return ::ioctl(socket, TIOCOUTQ, &queued) == 0 ? queued : -1;
}

int unsentBytes(int socket) {
    int unsent = 0;
    return ::ioctl(socket, SIOCOUTQNSD, &unsent) == 0 ? unsent : -1;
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

void TimedStream::wrote(std::size_t bytes) {
    if (written_ == 0 && bytes > 0 && writeTimeout_.count() > 0) takenAt_.push_back({Clock::now(), 0});
    written_ += bytes;
}

std::int64_t TimedStream::taken() const {
    const int queued = unacknowledgedBytes(socket_.native_handle());
    return queued < 0 ? -1 : static_cast<std::int64_t>(written_) - queued;
}

// Measured from the note at or before the start of the last time-out, so over the time-out
// and a little more at most, in the client's favour; nothing is measured before the answer has
// gone on for a whole time-out.
bool TimedStream::takingTooLittle(Clock::time_point now, std::int64_t takenNow) {
    if (takenNow < 0 || takenAt_.empty()) return false;
    if (now - takenAt_.back().at >= std::max<std::chrono::milliseconds>(writeTimeout_ / takenNotesPerTimeout,
                                                                       lookForProgress))
        takenAt_.push_back({now, takenNow});
    const auto from = now - writeTimeout_;
    if (takenAt_.front().at > from) return false;
    while (takenAt_.size() > 1 && takenAt_[1].at <= from) takenAt_.pop_front();
    const auto least = minimumTakeRate * static_cast<std::uint64_t>(writeTimeout_.count()) / 1000;
    return takenNow - takenAt_.front().bytes < static_cast<std::int64_t>(least);
}

// The time-out runs from the start of the wait, and again from each look that finds the
// client has taken more than at the look before: only its acknowledgements shorten the queue
// while nothing is written. A wait starts when the socket has just taken a write, and it had
// room for it only at the answer's start or once the client had taken some, so the time-out
// counts from the client's last progress. Progress alone is not enough, though: a client that
// takes less than the minimum rate over the time-out is let go as well, or a trickle now and
// then would keep its place for ever. When the queue cannot be read, the time-out runs from
// the start of the wait alone.
bool TimedStream::waitForRoom(boost::system::error_code& ec) {
    if (writeTimeout_.count() <= 0) return wait(true, Clock::time_point::max(), ec);
    std::int64_t before = taken();
    auto deadline = Clock::now() + writeTimeout_;
    for (;;) {
        if (takingTooLittle(Clock::now(), before)) {
            ec = boost::asio::error::timed_out;
            return false;
        }
        if (wait(true, std::min(deadline, Clock::now() + lookForProgress), ec)) return true;
        if (ec != boost::asio::error::timed_out) return false;
        const std::int64_t takenNow = taken();
        if (before >= 0 && takenNow > before)
            deadline = Clock::now() + writeTimeout_;
        else if (Clock::now() >= deadline)
            return false;  // ec is timed_out
        before = takenNow;
        ec = {};
    }
}

}  // namespace lumeko::services
