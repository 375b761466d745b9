// Test helper: records events from any thread and waits (bounded) until a condition holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/signals2/connection.hpp>

template <typename Event>
class Recorder {
public:
    void add(Event e)
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
        threads_.push_back(std::this_thread::get_id());
        changed_.notify_all();
    }
    // True when the predicate held within the limit (the limit is a safety net, not a timing check).
    bool waitUntil(const std::function<bool(const std::vector<Event>&)>& done,
                   std::chrono::seconds limit = std::chrono::seconds(20))
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done(events_); });
    }
    bool waitForCount(std::size_t n)
    {
        return waitUntil([n](const std::vector<Event>& e) { return e.size() >= n; });
    }
    std::vector<Event> events()
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::thread::id> threads()
    {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::vector<std::thread::id> threads_;
};

// Waits until the driver's thread has delivered everything queued before this call: the signal of
// a change made now comes after all earlier work of that thread. Disconnect the test's own
// handlers first; the locals they use may then go.
template <typename Device>
void drain(Device& device)
{
    Recorder<int> done;
    boost::signals2::scoped_connection c = device.onUserMuteChanged(0, [&done] { done.add(0); });
    device.setUserMute(0, !device.getUserMute(0));
    done.waitForCount(1);
}
