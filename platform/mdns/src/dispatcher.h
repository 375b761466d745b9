// The browser's own thread: delivers reports when they are due, with no lock held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "source.h"

namespace lumeko::devices::mdns::detail {

class Dispatcher : public ReportSink {
public:
    using Deliver = std::function<void(const Report&)>;

    explicit Dispatcher(Deliver deliver);
    ~Dispatcher() override;

    void post(Report report, std::chrono::milliseconds delay) override;
    // Forgets reports not yet delivered.
    void drop(const MdnsAdapter::BrowseKey& key);
    void dropAll();
    // Ends the thread and waits for it, unless called from it (then the thread
    // ends after the handler that called returns).
    void stop();

private:
    using Clock = std::chrono::steady_clock;
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::map<std::pair<Clock::time_point, std::uint64_t>, Report> due;
        std::uint64_t sequence = 0;
        bool stopping = false;
        Deliver deliver;
    };
    static void run(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace lumeko::devices::mdns::detail
