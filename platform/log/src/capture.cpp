// Test hook: a sink that keeps every line while capturing is switched on.
#include "lumeko/common/log/CaptureSink.h"

#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "capture_sink.h"

namespace lumeko::common::log {
namespace {

// Sink shared by every logger; spdlog's base_sink takes this same mutex_ around sink_it_ and
// flush_, so the control methods below and incoming messages never interleave. It only receives
// messages that already passed the logger's level.
class capture_sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Starting wipes earlier lines and the flush count, so each capture begins empty.
    void start() { std::lock_guard lock(mutex_); on_ = true; lines_.clear(); flushes_ = 0; }
    void stop() { std::lock_guard lock(mutex_); on_ = false; }
    void clear() { std::lock_guard lock(mutex_); lines_.clear(); flushes_ = 0; }
    int flushes() { std::lock_guard lock(mutex_); return flushes_; }
    // Returns a copy taken under the lock, so callers can read it while loggers keep writing.
    std::vector<testing::CapturedLine> lines() { std::lock_guard lock(mutex_); return lines_; }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (!on_) return;
        // The payload is the message with its arguments substituted but no pattern applied, e.g.
        // "f(): bad 7".
        lines_.push_back({static_cast<int>(msg.level), std::string(msg.logger_name.begin(), msg.logger_name.end()),
                          std::string(msg.payload.begin(), msg.payload.end())});
    }
    // Called once per sink for each logger flush, including the automatic flush at warn and above.
    void flush_() override {
        if (on_) ++flushes_;
    }

private:
    bool on_ = false;
    int flushes_ = 0;
    std::vector<testing::CapturedLine> lines_;
};

// Function-local static, created on first use and kept for the process.
capture_sink& sink() {
    static auto instance = std::make_shared<capture_sink>();
    return *instance;
}

std::shared_ptr<capture_sink> sinkPtr() {
    // Aliasing constructor with an empty owner: the pointer shares no ownership and never deletes
    // the object, which the static in sink() keeps alive.
    static std::shared_ptr<capture_sink> ptr(std::shared_ptr<capture_sink>{}, &sink());
    return ptr;
}

}  // namespace

namespace detail {
// The same object is handed to every initializeLogger call, so capture state carries over to
// loggers created later.
std::shared_ptr<spdlog::sinks::sink> captureSink() { return sinkPtr(); }
}  // namespace detail

namespace testing {
void startCapture() { sink().start(); }
void stopCapture() { sink().stop(); }
void clearCaptured() { sink().clear(); }
int flushCount() { return sink().flushes(); }
std::vector<CapturedLine> capturedLines() { return sink().lines(); }
bool captured(const std::string& text) {
    // Plain substring search over a snapshot of the captured lines.
    for (const auto& line : sink().lines())
        if (line.message.find(text) != std::string::npos) return true;
    return false;
}
}  // namespace testing

}  // namespace lumeko::common::log
