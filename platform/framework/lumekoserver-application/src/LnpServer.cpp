// LNP endpoint on Boost.Asio: an acceptor and line-reading sessions on the server's thread.
#include "LnpServer.h"

#include <algorithm>
#include <array>
#include <deque>
#include <utility>  // Boost 1.74 Asio uses std::exchange without including it
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include <lumeko/common/log/Logger.h>

#include "lumeko/server/Keywords.h"

namespace lumeko::server {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// What one queued line costs beyond its bytes (the string and the queue's slot), so a
// flood of tiny replies is bounded as well.
constexpr std::size_t kQueueEntryOverhead = 64;
// The same for a keyword message waiting for its turn (the string and its slot).
constexpr std::size_t kPendingEntryOverhead = 256;
constexpr std::size_t kReadChunkBytes = 64 << 10;
constexpr std::size_t kWriteBatchLines = 256;
constexpr std::chrono::milliseconds kFirstAcceptRetry{50};
constexpr std::chrono::milliseconds kLastAcceptRetry{1000};
constexpr std::chrono::seconds kRefusalLogInterval{1};

template <class... Args>
void logWarn(fmt::format_string<Args...> format, Args&&... args) {
    if (auto logger = lumeko::common::log::getLogger(lumeko::common::log::LoggerID::Server))
        logger->warn(format, std::forward<Args>(args)...);
}

std::string errorLine(const std::string& text) { return nlohmann::json{{"error", text}}.dump() + "\n"; }

std::shared_ptr<const std::string> eventLine(const std::string& keywordEvent) {
    return std::make_shared<const std::string>(nlohmann::json{{"keywordEvent", keywordEvent}}.dump() + "\n");
}

// What a client gets instead of a reply that would be longer than a line may be.
std::shared_ptr<const std::string> tooLongReplyLine() {
    return eventLine(nlohmann::json{{"event", "error"},
                                    {"message", "the reply would be a line longer than " +
                                                    std::to_string(LnpServer::kMaxLineBytes) + " bytes"}}
                         .dump());
}

// Writes a short line to a socket that has nothing else queued and closes it; what the
// kernel does not take at once is not waited for.
void writeAndClose(tcp::socket& socket, const std::string& line) {
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);
    socket.write_some(asio::buffer(line), ignored);
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

class Session;

// One client's keyword work, shared by the server's thread, which adds the client's messages
// and counts its answers (welcome, errors) and what of its replies was written, and the work
// queue's thread, which takes one message per turn and counts the replies it makes. A client
// has at most one turn on the work queue at a time, so the queue takes the clients' messages in
// turn; one with more unsent reply bytes than the budget gets no turn until it reads. Changes,
// which go to every client, are not its doing and are not counted here (the backlog limit
// bounds them).
class ClientWork {
public:
    ClientWork(std::weak_ptr<Session> session, std::size_t budget) : session_(std::move(session)), budget_(budget) {}

    // Copied on any thread, locked on the server's only.
    const std::weak_ptr<Session>& session() const { return session_; }

    // Adds a message; true when a turn is to be queued for it.
    bool add(std::string message) {
        std::lock_guard lock(mutex_);
        if (gone_) return false;
        waitingBytes_ += message.size() + kPendingEntryOverhead;
        messages_.push_back(std::move(message));
        return claimTurn();
    }
    // True when the client's messages and unsent bytes are over the budget: its reading is
    // held then, and the first change that brings them back asks for it again (once).
    bool holdReading() {
        std::lock_guard lock(mutex_);
        readingHeld_ = !gone_ && overBudget();
        return readingHeld_;
    }
    // Bytes of replies made for the client that wait to be sent; false (not counted) once it
    // has gone.
    bool queued(std::size_t bytes) {
        std::lock_guard lock(mutex_);
        if (gone_) return false;
        unsentBytes_ += bytes;
        return true;
    }
    struct Release {
        bool turn = false;     // a turn is to be queued
        bool reading = false;  // the held reading may go on
    };
    // Bytes of replies the client's socket took.
    Release sent(std::size_t bytes) {
        std::lock_guard lock(mutex_);
        unsentBytes_ -= std::min(bytes, unsentBytes_);
        return {claimTurn(), releaseReading()};
    }
    // The turn's message; none when the client has gone or must read first (the turn is over).
    std::optional<std::string> take(bool& releasedReading) {
        std::lock_guard lock(mutex_);
        releasedReading = false;
        if (gone_ || messages_.empty() || unsentBytes_ > budget_) {
            turnQueued_ = false;
            return std::nullopt;
        }
        std::string message = std::move(messages_.front());
        messages_.pop_front();
        waitingBytes_ -= message.size() + kPendingEntryOverhead;
        releasedReading = releaseReading();
        return message;
    }
    // The turn's message is done: true when the next turn is to be queued.
    bool turnDone() {
        std::lock_guard lock(mutex_);
        turnQueued_ = false;
        return claimTurn();
    }
    // The turn could not be queued (the work queue does not run): the messages go with it.
    Release turnRefused() {
        std::lock_guard lock(mutex_);
        turnQueued_ = false;
        dropMessages();
        return {false, releaseReading()};
    }
    // The client has gone: what it asked for is not done any more.
    void leave() {
        std::lock_guard lock(mutex_);
        gone_ = true;
        dropMessages();
    }
    bool gone() const {
        std::lock_guard lock(mutex_);
        return gone_;
    }

private:
    bool overBudget() const { return waitingBytes_ + unsentBytes_ > budget_; }
    bool claimTurn() {
        if (gone_ || turnQueued_ || messages_.empty() || unsentBytes_ > budget_) return false;
        turnQueued_ = true;
        return true;
    }
    bool releaseReading() {
        if (!readingHeld_ || gone_ || overBudget()) return false;
        readingHeld_ = false;
        return true;
    }
    void dropMessages() {
        messages_.clear();
        waitingBytes_ = 0;
    }

    const std::weak_ptr<Session> session_;
    const std::size_t budget_;
    mutable std::mutex mutex_;
    std::deque<std::string> messages_;
    std::size_t waitingBytes_ = 0;
    std::size_t unsentBytes_ = 0;
    bool turnQueued_ = false;
    bool readingHeld_ = false;
    bool gone_ = false;
};

class Session : public std::enable_shared_from_this<Session> {
public:
    using LineHandler = std::function<void(std::shared_ptr<Session>, const std::string&)>;
    using CloseHandler = std::function<void(std::shared_ptr<Session>)>;
    using TurnHandler = std::function<void(std::shared_ptr<ClientWork>)>;

    Session(tcp::socket socket, const LnpServer::Limits& limits, LineHandler onLine, CloseHandler onClose,
            TurnHandler queueTurn)
        : socket_(std::move(socket)),
          timer_(socket_.get_executor()),
          limits_(limits),
          onLine_(std::move(onLine)),
          onClose_(std::move(onClose)),
          queueTurn_(std::move(queueTurn)) {}

    void start() {
        work_ = std::make_shared<ClientWork>(weak_from_this(), limits_.maxPendingBytes);
        armTimer();  // a client that never sends a line is let go
        read();
    }
    const std::shared_ptr<ClientWork>& work() const { return work_; }
    // What a line waiting to be sent costs.
    static std::size_t lineCost(const std::string& line) { return line.size() + kQueueEntryOverhead; }
    // An answer to this client alone (welcome, error): counted like a reply.
    void send(std::string line) {
        auto text = std::make_shared<const std::string>(std::move(line) + "\n");
        work_->queued(lineCost(*text));
        sendLine(std::move(text), true);
    }
    // A line that ends in a line break; every session can share one (a broadcast). A reply was
    // counted against the client when it was made, and is until it is written.
    void sendLine(std::shared_ptr<const std::string> line, bool reply = false) {
        if (closed_) return;
        const std::size_t cost = lineCost(*line);
        if (queuedBytes_ + cost > LnpServer::kMaxQueuedBytes) {
            // The client does not read what it is sent: drop it (at once, with what the kernel
            // still holds for it) rather than grow without end.
            return close(true);
        }
        queuedBytes_ += cost;
        const bool idle = queue_.empty();
        queue_.push_back({std::move(line), reply});
        if (idle) write();
    }
    // Sends the line, then closes once it is written (or when the client does not take it
    // within the line time-out).
    void sendAndClose(std::string line) {
        send(std::move(line));
        if (closed_) return;
        closeWhenWritten_ = true;
        armTimer();
        if (queue_.empty()) close();
    }
    bool closed() const { return closed_; }
    void close(bool abort = false) {
        if (closed_) return;
        markClosed();
        disarmTimer();
        boost::system::error_code ignored;
        if (abort) socket_.set_option(tcp::socket::linger(true, 0), ignored);
        socket_.close(ignored);
        // The queue goes with the session, once the aborted operations have let go of it.
        onClose_(shared_from_this());
    }
    // The client's work fell back within the budget: read on.
    void resumeReading() {
        if (!paused_ || closed_) return;
        paused_ = false;
        consume();
    }

private:
    void read() {
        socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](auto error, std::size_t n) {
            if (self->closed_) return;
            if (error) return self->close();
            self->buffer_.append(self->chunk_.data(), n);
            self->consume();
        });
    }

    // Hands on the complete lines while the client's pending work allows, then reads on.
    void consume() {
        std::size_t begin = 0;
        bool tooLong = false;
        for (;;) {
            if (work_->holdReading()) {
                // Backpressure: the rest waits in the buffer and the client's socket. The time-out
                // is the server's fault now, or the client's own reading's, not its writing's.
                paused_ = true;
                disarmTimer();
                buffer_.erase(0, begin);
                return;
            }
            const auto end = buffer_.find('\n', begin);
            if (end == std::string::npos) break;
            if (end - begin >= LnpServer::kMaxLineBytes) {
                tooLong = true;
                break;
            }
            std::string line = buffer_.substr(begin, end - begin);
            begin = end + 1;
            sawLine_ = true;
            disarmTimer();
            onLine_(shared_from_this(), line);
            if (closed_ || closeWhenWritten_) return;
        }
        buffer_.erase(0, begin);
        if (tooLong || buffer_.size() >= LnpServer::kMaxLineBytes) {
            buffer_.clear();
            return sendAndClose(
                nlohmann::json{{"error", "line longer than " + std::to_string(LnpServer::kMaxLineBytes) + " bytes"}}
                    .dump());
        }
        // An unfinished line must be finished in time; before the first line, the time-out runs
        // since the connection.
        if (!buffer_.empty() || !sawLine_) {
            if (!timerArmed_) armTimer();
        } else {
            disarmTimer();
        }
        read();
    }

    void armTimer() {
        timerArmed_ = true;
        const unsigned generation = ++timerGeneration_;
        timer_.expires_after(limits_.lineTimeout);
        timer_.async_wait([self = shared_from_this(), generation](const boost::system::error_code& error) {
            if (error || self->closed_ || generation != self->timerGeneration_) return;
            self->timedOut();
        });
    }
    void disarmTimer() {
        if (!timerArmed_) return;
        timerArmed_ = false;
        ++timerGeneration_;
        timer_.cancel();
    }
    void timedOut() {
        timerArmed_ = false;
        if (closeWhenWritten_ || !queue_.empty()) return close(true);
        const auto seconds = std::chrono::duration<double>(limits_.lineTimeout).count();
        const std::string line = errorLine(fmt::format("no complete line within {} s", seconds));
        markClosed();
        writeAndClose(socket_, line);
        onClose_(shared_from_this());
    }

    // Writes what is queued in one go (up to kWriteBatchLines lines): a flood of small lines
    // costs one system call per batch rather than one per line.
    void write() {
        std::vector<asio::const_buffer> buffers;
        const std::size_t lines = std::min(queue_.size(), kWriteBatchLines);
        buffers.reserve(lines);
        for (std::size_t i = 0; i < lines; ++i) buffers.push_back(asio::buffer(*queue_[i].line));
        asio::async_write(socket_, buffers, [self = shared_from_this(), lines](auto error, std::size_t) {
            if (self->closed_) return;
            if (error) return self->close();
            std::size_t written = 0;
            std::size_t replies = 0;
            for (std::size_t i = 0; i < lines; ++i) {
                const std::size_t cost = lineCost(*self->queue_.front().line);
                written += cost;
                if (self->queue_.front().reply) replies += cost;
                self->queue_.pop_front();
            }
            self->queuedBytes_ -= written;
            if (!self->queue_.empty())
                self->write();
            else if (self->closeWhenWritten_)
                return self->close();
            if (replies == 0) return;
            // After the next write is under way: reading on may send lines of its own.
            const auto release = self->work_->sent(replies);
            if (release.turn) self->queueTurn_(self->work_);
            if (release.reading) self->resumeReading();
        });
    }

    void markClosed() {
        closed_ = true;
        work_->leave();
    }

    tcp::socket socket_;
    asio::steady_timer timer_;
    const LnpServer::Limits& limits_;
    std::array<char, kReadChunkBytes> chunk_{};
    std::string buffer_;
    struct Queued {
        std::shared_ptr<const std::string> line;
        bool reply;  // counted against the client's work
    };
    std::deque<Queued> queue_;
    std::size_t queuedBytes_ = 0;
    std::shared_ptr<ClientWork> work_;
    bool paused_ = false;
    bool sawLine_ = false;
    bool timerArmed_ = false;
    unsigned timerGeneration_ = 0;
    bool closed_ = false;
    bool closeWhenWritten_ = false;
    LineHandler onLine_;
    CloseHandler onClose_;
    TurnHandler queueTurn_;
};

}  // namespace

struct LnpServer::Impl : std::enable_shared_from_this<Impl> {
    std::string serverName;
    Post post;
    KeywordHandler onKeyword;
    HelloHandler onHello;
    std::chrono::milliseconds helloInterval{1000};
    Limits limits;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::list<std::shared_ptr<Session>> sessions;
    std::thread thread;
    std::uint16_t port = 0;
    // Accepting again after a failure (out of descriptors): the pause grows while it fails.
    asio::steady_timer acceptTimer{io};
    std::chrono::milliseconds acceptRetry{0};
    std::size_t failedAccepts = 0;
    // Refused clients are logged at most once per interval.
    std::chrono::steady_clock::time_point nextRefusalLog{};
    std::size_t unloggedRefusals = 0;
    // Hello reports: at most one per interval, so a flood cannot fill the log.
    asio::steady_timer helloTimer{io};
    std::chrono::steady_clock::time_point nextHelloReport{};
    std::size_t unreportedHellos = 0;
    std::string latestHello;
    bool helloTimerArmed = false;

    std::string endpoint() const { return "tcp://127.0.0.1:" + std::to_string(port); }

    void accept() {
        acceptor.async_accept([self = shared_from_this()](auto error, tcp::socket socket) {
            if (!self->acceptor.is_open() || error == asio::error::operation_aborted) return;
            if (error) return self->acceptFailed(error);
            if (self->acceptRetry.count() != 0) {
                logWarn("LNP endpoint: accepting again after {} failed attempts", self->failedAccepts);
                self->acceptRetry = std::chrono::milliseconds(0);
                self->failedAccepts = 0;
            }
            if (self->sessions.size() >= self->limits.maxConnections)
                self->refuse(socket);
            else
                self->attach(std::move(socket));
            self->accept();
        });
    }

    void acceptFailed(const boost::system::error_code& error) {
        // Out of descriptors (EMFILE, ENFILE) or a connection that went away before it was
        // taken: the listening socket is fine, so wait a little and accept again.
        ++failedAccepts;
        const bool first = acceptRetry.count() == 0;
        acceptRetry = first ? kFirstAcceptRetry : std::min(acceptRetry * 2, kLastAcceptRetry);
        if (first || acceptRetry < kLastAcceptRetry || failedAccepts % 10 == 0)
            logWarn("LNP endpoint: accepting a connection failed ({}), trying again in {} ms", error.message(),
                    acceptRetry.count());
        acceptTimer.expires_after(acceptRetry);
        acceptTimer.async_wait([weak = weak_from_this()](const boost::system::error_code& e) {
            auto self = weak.lock();
            if (!self || e || !self->acceptor.is_open()) return;
            self->accept();
        });
    }

    void refuse(tcp::socket& socket) {
        writeAndClose(socket, errorLine("too many connections"));
        ++unloggedRefusals;
        const auto now = std::chrono::steady_clock::now();
        if (now < nextRefusalLog) return;
        nextRefusalLog = now + kRefusalLogInterval;
        logWarn("LNP endpoint: {} connection(s) refused, {} clients connected already",
                std::exchange(unloggedRefusals, 0), sessions.size());
    }

    void attach(tcp::socket socket) {
        auto session = std::make_shared<Session>(
            std::move(socket), limits,
            [weak = weak_from_this()](std::shared_ptr<Session> s, const std::string& line) {
                if (auto impl = weak.lock()) impl->handle(s, line);
            },
            [weak = weak_from_this()](std::shared_ptr<Session> s) {
                if (auto impl = weak.lock()) impl->sessions.remove(s);
            },
            [weak = weak_from_this()](std::shared_ptr<ClientWork> work) {
                if (auto impl = weak.lock()) impl->queueTurn(std::move(work));
            });
        sessions.push_back(session);
        session->start();
    }

    void hello(const std::string& name) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextHelloReport && unreportedHellos == 0) {
            report(name);
            return;
        }
        ++unreportedHellos;
        latestHello = name;
        if (helloTimerArmed) return;
        helloTimerArmed = true;
        helloTimer.expires_at(nextHelloReport);
        helloTimer.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
            auto self = weak.lock();
            if (!self || error) return;
            self->helloTimerArmed = false;
            // The latest hello stands for itself; the others are counted.
            const std::size_t unreported = self->unreportedHellos - 1;
            self->unreportedHellos = 0;
            self->report(std::exchange(self->latestHello, {}), unreported);
        });
    }

    void report(const std::string& name, std::size_t unreported = 0) {
        nextHelloReport = std::chrono::steady_clock::now() + helloInterval;
        if (onHello) onHello(name, unreported);
    }

    // From either thread: one turn of the client, at the back of the work queue.
    void queueTurn(std::shared_ptr<ClientWork> work) {
        const bool queued = post([weak = weak_from_this(), work] {
            if (auto self = weak.lock()) self->turn(work);
        });
        if (!queued && work->turnRefused().reading) resumeReading(*work);
    }

    // On the work queue: the client's next message, then its next turn behind the others'.
    void turn(const std::shared_ptr<ClientWork>& work) {
        bool releasedReading = false;
        const auto message = work->take(releasedReading);
        if (releasedReading) resumeReading(*work);
        if (!message) return;
        const LnpServer::Reply reply = [this, &work](const std::string& keywordEvent) {
            // A client that has gone costs no line (under a flood, most replies would be for such).
            if (work->gone()) return;
            auto line = eventLine(keywordEvent);
            if (line->size() > LnpServer::kMaxLineBytes) line = tooLongReplyLine();
            if (!work->queued(Session::lineCost(*line))) return;
            asio::post(io, [client = work->session(), line = std::move(line)] {
                auto s = client.lock();
                if (s && !s->closed()) s->sendLine(line, true);
            });
        };
        try {
            onKeyword(*message, reply);
        } catch (...) {
            endTurn(work);
            throw;
        }
        endTurn(work);
    }
    void endTurn(const std::shared_ptr<ClientWork>& work) {
        if (work->turnDone()) queueTurn(work);
    }

    void resumeReading(const ClientWork& work) {
        asio::post(io, [client = work.session()] {
            if (auto s = client.lock()) s->resumeReading();
        });
    }

    void handle(const std::shared_ptr<Session>& session, const std::string& line) {
        auto message = parseKeywordJson(line);
        if (!message.is_object()) {
            session->send(nlohmann::json{{"error", "not a JSON object"}}.dump());
            return;
        }
        if (message.contains("hello") && message["hello"].is_string()) {
            hello(message["hello"].get<std::string>());
            session->send(nlohmann::json{{"welcome", serverName}, {"endpoint", endpoint()}}.dump());
        } else if (message.contains("keyword") && message["keyword"].is_string()) {
            if (!onKeyword || !post) return;
            if (session->work()->add(std::move(message["keyword"].get_ref<std::string&>())))
                queueTurn(session->work());
        } else {
            session->send(nlohmann::json{{"error", "unknown request"}}.dump());
        }
    }
};

LnpServer::LnpServer(std::string serverName, Post post, KeywordHandler onKeyword, HelloHandler onHello,
                     std::chrono::milliseconds helloInterval, Limits limits)
    : impl_(std::make_shared<Impl>()) {
    impl_->serverName = std::move(serverName);
    impl_->post = std::move(post);
    impl_->onKeyword = std::move(onKeyword);
    impl_->onHello = std::move(onHello);
    impl_->helloInterval = helloInterval;
    impl_->limits = limits;
}

LnpServer::~LnpServer() { stop(); }

void LnpServer::start() {
    tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
    impl_->acceptor.open(at.protocol());
    impl_->acceptor.bind(at);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    impl_->accept();
    impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

void LnpServer::stop() {
    if (!impl_->thread.joinable()) return;
    asio::post(impl_->io, [impl = impl_] {
        boost::system::error_code ignored;
        impl->acceptor.close(ignored);
        impl->acceptTimer.cancel();
        impl->helloTimer.cancel();
        // Closing a session removes it from the list: close copies.
        const auto sessions = impl->sessions;
        for (auto& s : sessions) s->close();
        impl->sessions.clear();
    });
    // Closing ends every pending operation, so the thread's run returns by itself.
    impl_->thread.join();
    impl_->port = 0;
}

std::uint16_t LnpServer::port() const { return impl_->port; }

bool LnpServer::eventFits(const std::string& keywordEvent) { return eventLine(keywordEvent)->size() <= kMaxLineBytes; }

void LnpServer::broadcast(const std::string& keywordEvent) {
    // One line for every session: a large event is not copied per client. It is made here, so
    // that the rate of changes follows the task queue and readers keep up.
    auto line = eventLine(keywordEvent);
    if (line->size() > kMaxLineBytes) {
        // No client would take it (the server application refuses such a change before).
        logWarn("LNP endpoint: an event of {} bytes not sent: its line would be longer than {} bytes",
                keywordEvent.size(), kMaxLineBytes);
        return;
    }
    asio::post(impl_->io, [impl = impl_, line = std::move(line)] {
        // A session that is closed for its backlog leaves the list: walk a copy.
        const auto sessions = impl->sessions;
        for (auto& s : sessions) s->sendLine(line);
    });
}

}  // namespace lumeko::server
