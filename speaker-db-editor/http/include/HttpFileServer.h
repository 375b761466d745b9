// A small static-file HTTP/1.1 server: GET and HEAD for the files under one
// document root, one request per connection, each connection on its own thread until
// its answer is in its socket, then with the lingering reader on the worker thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

namespace lumeko::services {

class HttpConnection;
class LingeringReader;
class TimedStream;

class HttpFileServer {
public:
    // Opens, binds and listens; a failure is printed and leaves the server not listening.
    // An address text that is not an IP address throws.
    HttpFileServer(const std::string& address, std::uint16_t port, const std::string& documentRoot);
    ~HttpFileServer();
    HttpFileServer(const HttpFileServer&) = delete;
    HttpFileServer& operator=(const HttpFileServer&) = delete;

    // Accepts on a worker thread of its own. A server that is not listening refuses to start.
    void start();
    // Stops accepting, shuts down the open connections and joins every thread.
    void stop();
    // Runs the accept loop's I/O context on the caller's thread (accepts only once started).
    std::uint64_t run();

    // Limits, set before start. 0 switches one off.
    // Connections served at once (default 64); further clients wait to be accepted. A
    // connection keeps its place, and its thread, until its whole answer is in its socket
    // (or its request or its write failed); then the place frees at once, and the lingering
    // reader waits for the client's close (see setMaxLingering). While every place is taken
    // and a client waits, and also while the process is out of descriptors for a waiting
    // client and none linger, one connection gives way to it at a time: the one that came
    // first among those without a complete request head that have had a quarter second and
    // hold no bytes not yet read (bytes waiting are a head on its way, looked at again
    // shortly). A connection with a complete head never gives way, nor does a head that
    // completes as its connection gives way go unanswered. Out of descriptors, accepting
    // tries again after a back-off of 50 ms that doubles at each try up to 1 s (also while a
    // connection is too young to give way or its head is arriving); only once it is at 1 s
    // with nothing to free does it take the client all the same, some 2.5 s after the shortage
    // began, answered 500 when its file cannot be opened. The back-off then stays at 1 s for the
    // rest of the spell, so while the shortage lasts the clients still waiting are taken one
    // about every second, each answered 2 s later, as long as two descriptors or more are free:
    // a crowd of n waits some n + 4 s. With one free, each client taken holds it for its socket
    // through the 2 s its file's open is tried: one every 2 s, some 2n + 3 s for a crowd of n.
    // Each spell of shortage is logged once.
    void setMaxConnections(std::size_t count);
    // Time for a whole request to arrive (default 30 s). A request is its head alone: one
    // that announces a body is answered 413 or 400 without waiting for a byte of the body.
    void setReadTimeout(std::chrono::milliseconds timeout);
    // Time for the request line and the header fields to arrive (default 10 s), so that
    // clients trickling their requests in cannot hold the places for the whole read time-out.
    void setHeaderTimeout(std::chrono::milliseconds timeout);
    // Time a response may go without the client taking any of it (default 30 s): counted
    // from the client's last progress; also while the lingering reader waits for the
    // client's close after the answer. Once a response has gone on for that long, a client
    // that has taken less than 256 bytes a second over the last time-out is let go as well,
    // so that a trickle cannot keep a place for ever. Taken is what the client's system has
    // acknowledged, which it does in steps as its receive buffer empties, so a slow reader
    // with a large buffer may be let go though its program reads on. A client let go in the
    // middle of its answer is reset, so that the system keeps nothing of the answer for it.
    void setWriteTimeout(std::chrono::milliseconds timeout);
    // Answered connections waiting at once for their clients' close (default 256; a
    // descriptor each, no thread). What such a client still sends is read and thrown away
    // until it closes: 2 s at most once it has taken the whole answer, the write time-out
    // while it takes none of it, 30 s and 16 MiB at most in all. Beyond the bound (the one
    // just handed over among them), and when the process is out of descriptors, one is
    // closed, what its client has sent read first: one whose client has taken its whole
    // answer, else one whose client has taken nothing since, the oldest first, one whose
    // client is still taking its answer last (the system still delivers the rest of its
    // answer, unless its client sends more).
    void setMaxLingering(std::size_t count);

    // The port the server listens on (the system's choice for port 0); 0 when not listening.
    std::uint16_t local_port() const;

    // The root without one trailing "/", followed by the target; the target alone for an empty root.
    static std::string document_path(const std::string& root, const std::string& target);
    // The content type for the extension from the path's last ".", "application/text" when unknown.
    static std::string content_type_of(const std::string& path);

private:
    void accept_next();
    void accept_waiting();
    // What making room for a waiting client came to.
    enum class Room {
        GivingWay,  // a connection gives way: accepting goes on when its thread has ended
        Later,      // one may give way shortly: looked at again then
        None,       // none can
    };
    Room make_room();
    void on_accepted(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
    void on_connection_done();
    std::size_t reap_connections();
    void serve_connection(const std::shared_ptr<HttpConnection>& connection);
    // What the parser made of a complete head's Content-Length and Transfer-Encoding.
    enum class BodyFields {
        Read,        // read (or absent): the request holds them
        Unreadable,  // contradicting or unreadable
        BeyondReach, // one length of digits alone, too large for the parser: a body all the same
    };
    // From a connection's thread, out of descriptors: has the lingering reader close some of
    // its connections, on the I/O context's thread.
    void release_lingering_descriptors();
    // Writes the answer to a request head; returns the write's error.
    boost::system::error_code answer_request(const boost::beast::http::request<boost::beast::http::empty_body>& request,
                                             BodyFields bodyFields, TimedStream& stream);

    boost::asio::io_context ioContext_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::string documentRoot_;
    std::thread worker_;
    std::atomic<bool> running_{false};
    // Keeps the worker's I/O context running while the accept loop pauses at the cap.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keepRunning_;

    bool listening_ = false;
    std::size_t maxConnections_ = 64;
    std::chrono::milliseconds readTimeout_ = std::chrono::seconds(30);
    std::chrono::milliseconds headerTimeout_ = std::chrono::seconds(10);
    std::chrono::milliseconds writeTimeout_ = std::chrono::seconds(30);
    std::size_t maxLingering_ = 256;
    // Accept loop state, touched on the I/O context's thread only.
    bool acceptWaiting_ = false;  // waiting for a client in the listening queue
    bool acceptPaused_ = false;   // at the cap, waiting for a place to free
    boost::asio::steady_timer roomTimer_;
    std::chrono::milliseconds acceptBackoff_{0};
    boost::asio::steady_timer acceptRetry_;
    bool acceptWantsDescriptor_ = false;  // backing off for want of a descriptor
    bool acceptWithoutReserve_ = false;   // the next client is taken without the descriptors for its open
    std::chrono::steady_clock::time_point lastShortage_{};  // the last time descriptors ran short
    bool shortageLogged_ = false;                           // whether the spell it belongs to was logged
    // Answered connections until their clients close; on the I/O context's thread only.
    std::unique_ptr<LingeringReader> lingering_;

    std::mutex connectionsMutex_;
    std::list<std::shared_ptr<HttpConnection>> connections_;
};

}  // namespace lumeko::services
