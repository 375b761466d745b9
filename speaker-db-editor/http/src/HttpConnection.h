// One accepted connection of the file server: its socket until its answer is written,
// when it came, and the two things decided under its lock, whether its request head has
// come and whether it gives way to a waiting client.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

namespace lumeko::services {

class HttpConnection {
public:
    using Clock = std::chrono::steady_clock;

    explicit HttpConnection(boost::asio::ip::tcp::socket socket);

    // The serving thread's socket; closed only through close().
    boost::asio::ip::tcp::socket& socket() { return socket_; }

    // What happens to it when every place is taken and a client waits.
    enum class Room {
        Settled,       // its head has come (it keeps its place until its answer is in the
                       // socket), or it is closed: it keeps its place
        GivingWay,     // it gave way already; its place frees when its thread ends
        HeadArriving,  // bytes its thread has not read yet: a head probably on its way
        TooYoung,      // it has not had its grace yet
        GaveWay,       // it gives way now
    };
    // At the cap: gives way when it has gone `grace` since it came without a complete head
    // and with no bytes waiting to be read.
    Room makeRoom(Clock::time_point now, std::chrono::milliseconds grace);
    Clock::time_point accepted() const { return accepted_; }

    enum class AfterHead {
        Answer,   // the head is complete: it is answered, even if it was to give way meanwhile
        GaveWay,  // no complete head, and it gave way to a waiting client
        Failed,   // no complete head for another reason (time-out, client gone)
    };
    // The serving thread, once its read of the head has ended.
    AfterHead headEnded(bool complete);

    // The serving thread, once the whole answer is written into the socket: the socket, for
    // the lingering reader to wait for the client's close; the connection is closed here.
    boost::asio::ip::tcp::socket handOff();

    // Without an answer, or after it failed: a FIN says that no request is read any more,
    // then what the client sent is read, so that the close is no reset, and the socket closes.
    void close();
    // A client let go in the middle of its answer cannot have the rest: a reset, so that the
    // system keeps nothing of what it has not taken, however long the client stays.
    void reset();
    // At stop: a thread waiting on its client wakes up and ends.
    void shutDown();

    // The server's bookkeeping: the serving thread, and whether it has ended.
    std::thread thread;
    std::atomic<bool> done{false};

private:
    boost::asio::ip::tcp::socket socket_;
    const Clock::time_point accepted_ = Clock::now();
    // Its socket is closed under it, so stop never shuts down a reused descriptor.
    std::mutex mutex_;
    bool closed_ = false;
    bool headDone_ = false;
    bool gaveWay_ = false;
};

}  // namespace lumeko::services
