// Lets signal handlers on outside threads into a backend until it shuts down: closing
// refuses new entries and waits for the handlers already inside (a disconnected
// Boost.Signals2 slot may still be running). Handlers hold the gate by shared pointer.
#pragma once

#include <condition_variable>
#include <mutex>

namespace lumeko::services {

class HandlerGate {
public:
    class Pass {
    public:
        explicit Pass(HandlerGate& gate) : gate_(gate) {
            std::lock_guard lock(gate_.mutex_);
            open_ = !gate_.closed_;
            if (open_) ++gate_.running_;
        }
        ~Pass() {
            if (!open_) return;
            std::lock_guard lock(gate_.mutex_);
            if (--gate_.running_ == 0) gate_.idle_.notify_all();
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        explicit operator bool() const { return open_; }

    private:
        HandlerGate& gate_;
        bool open_ = false;
    };

    // Never from inside a handler, and never while holding a lock the handlers take.
    void close() {
        std::unique_lock lock(mutex_);
        closed_ = true;
        idle_.wait(lock, [this] { return running_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    int running_ = 0;
    bool closed_ = false;
};

}  // namespace lumeko::services
