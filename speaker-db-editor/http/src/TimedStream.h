// A synchronous stream over a non-blocking socket whose reads end at the request's
// deadline (or an earlier one for a part of the request) and whose writes end when the
// client takes nothing for the write time-out, or less than a minimum rate over it, so a
// connection thread never waits on a silent or trickling client for good, nor lets go of
// one that reads slowly but steadily.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>

namespace lumeko::services {

// Bytes in a TCP socket's send queue that its peer has not acknowledged, sent or not (the FIN
// after a shutdown counts as one until it is acknowledged, which comes after every byte before
// it); -1 when unknown. It falls whenever the client takes some of an answer; no readiness says
// so, since a socket becomes writable only once a good part of a full queue has gone.
int unacknowledgedBytes(int socket);
// Bytes in a TCP socket's send queue not yet sent (the FIN after a shutdown counts as one until
// it is sent, which comes after every byte before it); -1 when unknown.
int unsentBytes(int socket);

// The least a client must take of an answer, in bytes a second over the write time-out, once
// the answer has gone on for that long: one taking less would hold a place and a thread for a
// trickle, and is let go.
constexpr std::uint64_t minimumTakeRate = 256;

class TimedStream {
public:
    using Clock = std::chrono::steady_clock;
    using executor_type = boost::asio::ip::tcp::socket::executor_type;

    TimedStream(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds readTimeout,
                std::chrono::milliseconds writeTimeout);

    executor_type get_executor() { return socket_.get_executor(); }

    // Reads from now on end at the request's deadline or `timeout` from now, whichever
    // comes first; 0 lifts that limit again.
    void limitReads(std::chrono::milliseconds timeout);

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
        for (;;) {
            const std::size_t n = socket_.read_some(buffers, ec);
            if (ec != boost::asio::error::would_block) return n;
            if (!wait(false, readDeadline_, ec)) return 0;
        }
    }

    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
        for (;;) {
            const std::size_t n = socket_.write_some(buffers, ec);
            if (!ec) wrote(n);
            if (ec != boost::asio::error::would_block) return n;
            if (!waitForRoom(ec)) return 0;
        }
    }

    template <class MutableBufferSequence>
    std::size_t read_some(const MutableBufferSequence& buffers) {
        boost::system::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers) {
        boost::system::error_code ec;
        const std::size_t n = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }

private:
    Clock::time_point deadlineAfter(std::chrono::milliseconds timeout) const;
    // Waits until the socket is ready or the deadline passes (ec = timed_out, false).
    bool wait(bool forWriting, Clock::time_point deadline, boost::system::error_code& ec);
    // Waits until the socket takes more, or until the client has gone the write time-out
    // without taking any of what waits in the socket, or has taken less than the minimum
    // rate over it (ec = timed_out, false).
    bool waitForRoom(boost::system::error_code& ec);
    void wrote(std::size_t bytes);
    // What the client has taken of all that was written (acknowledged); -1 when unknown.
    std::int64_t taken() const;
    // Notes what the client has taken by now; whether it has taken less than the minimum rate
    // over the last write time-out.
    bool takingTooLittle(Clock::time_point now, std::int64_t takenNow);

    boost::asio::ip::tcp::socket& socket_;
    std::chrono::milliseconds writeTimeout_;
    Clock::time_point requestDeadline_;
    Clock::time_point readDeadline_;
    std::uint64_t written_ = 0;
    // What the client had taken at moments a share of the write time-out apart, from the
    // answer's first write on, the oldest first; only the last one at or before the start of
    // the last time-out is kept of the older ones.
    struct Taken {
        Clock::time_point at;
        std::int64_t bytes;
    };
    std::deque<Taken> takenAt_;
};

}  // namespace lumeko::services
