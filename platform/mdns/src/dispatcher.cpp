// The browser's own thread: a queue of reports ordered by due time, delivered one by one.
#include "dispatcher.h"

#include <exception>

#include "log.h"

namespace lumeko::devices::mdns::detail {

Dispatcher::Dispatcher(Deliver deliver) : state_(std::make_shared<State>()) {
    state_->deliver = std::move(deliver);
    // The thread keeps the state alive: it may outlive this object when stop()
    // is called from a handler.
    thread_ = std::thread(&Dispatcher::run, state_);
}

Dispatcher::~Dispatcher() { stop(); }

void Dispatcher::post(Report report, std::chrono::milliseconds delay) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping)
            return;
        state_->due.emplace(std::make_pair(Clock::now() + delay, state_->sequence++), std::move(report));
    }
    state_->wake.notify_one();
}

void Dispatcher::drop(const MdnsAdapter::BrowseKey& key) {
    std::lock_guard lock(state_->mutex);
    std::erase_if(state_->due, [&](const auto& entry) { return entry.second.browse == key; });
}

void Dispatcher::dropAll() {
    std::lock_guard lock(state_->mutex);
    state_->due.clear();
}

void Dispatcher::stop() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->due.clear();
    }
    state_->wake.notify_one();
    if (!thread_.joinable())
        return;
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

void Dispatcher::run(std::shared_ptr<State> state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        if (state->stopping)
            return;
        if (state->due.empty()) {
            state->wake.wait(lock);
            continue;
        }
        auto first = state->due.begin();
        // A copy: the entry may be dropped while the thread waits.
        const Clock::time_point when = first->first.first;
        if (when > Clock::now()) {
            state->wake.wait_until(lock, when);
            continue;
        }
        Report report = std::move(first->second);
        state->due.erase(first);
        lock.unlock();
        try {
            state->deliver(report);
        } catch (const std::exception& error) {
            log(spdlog::level::err, "mDNS: a service handler threw: {}", error.what());
        } catch (...) {
            log(spdlog::level::err, "mDNS: a service handler threw an unknown exception");
        }
        lock.lock();
    }
}

}  // namespace lumeko::devices::mdns::detail
