// Test helper: records what a browser reports, with the reporting thread, and waits for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lumeko/devices/mdns/Mdns.h"

namespace mdns_test {

using lumeko::devices::mdns::Mdns;
using lumeko::devices::mdns::MdnsAdapter;

// Only service is meaningful when added is true, and only key when it is false; thread is the
// thread that ran the handler.
struct Event {
    bool added = false;
    MdnsAdapter::Service service;  // added
    MdnsAdapter::ServiceKey key;   // removed
    std::thread::id thread;

    std::string name() const { return added ? service.fullServiceName : key.fullServiceName(); }
    std::string text() const { return (added ? "+" : "-") + name(); }
};

class Recorder {
public:
    // Subscribes to all three signals and keeps the connections, so the destructor can detach this
    // object. The handlers run on the browser's thread and hand results to waiting test threads
    // through mutex_ and changed_.
    explicit Recorder(Mdns& mdns) {
        connections_.push_back(mdns.onServiceAdded([this](const MdnsAdapter::Service& service) {
            push(Event{true, service, {}, std::this_thread::get_id()});
        }));
        connections_.push_back(mdns.onServiceRemoved([this](const MdnsAdapter::ServiceKey& key) {
            push(Event{false, {}, key, std::this_thread::get_id()});
        }));
        // List changes share the mutex and condition variable with events, so waitFor and
        // waitForListChanges both wake on either.
        connections_.push_back(mdns.onServiceListChanged([this] {
            {
                std::lock_guard lock(mutex_);
                ++listChanges_;
            }
            changed_.notify_all();
        }));
    }
    // Disconnecting keeps the browser's signals from calling push on a Recorder that is gone.
    ~Recorder() {
        for (auto& c : connections_)
            c.disconnect();
    }

    // Waits (at most the limit) until the predicate holds on the events so far.
    bool waitFor(const std::function<bool(const std::vector<Event>&)>& done,
                 std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        // The predicate runs under mutex_ on every wake, including the first check, and returns
        // false if the limit passes first. It receives events_ directly, so it must not call
        // events(), since that would lock the non-recursive mutex again.
        return changed_.wait_for(lock, limit, [&] { return done(events_); });
    }
    bool waitForCount(std::size_t count) {
        return waitFor([count](const std::vector<Event>& e) { return e.size() >= count; });
    }
    bool waitForListChanges(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return listChanges_ >= count; });
    }
    // Returns a copy, so callers can iterate without holding the lock while handlers keep pushing.
    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const auto& e : events())
            out.push_back(e.text());
        return out;
    }
    int listChanges() {
        std::lock_guard lock(mutex_);
        return listChanges_;
    }

private:
    void push(Event event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        // Notifies after the lock is released, so woken waiters can take the mutex at once.
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    int listChanges_ = 0;
    std::vector<boost::signals2::connection> connections_;
};

}  // namespace mdns_test
