// Test support for path races: a thread that swaps two names in a loop, as someone racing a
// server would, and how long a race against it goes on.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <stdio.h>

namespace lumeko::testing {

// Exchanges a and b atomically, over and over, until destroyed.
class Swapper {
public:
    Swapper(std::filesystem::path a, std::filesystem::path b)
        : thread_([this, a = std::move(a), b = std::move(b)] {
              while (!stop_)
                  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
          }) {}
    ~Swapper() {
        stop_ = true;
        thread_.join();
    }
    Swapper(const Swapper&) = delete;
    Swapper& operator=(const Swapper&) = delete;

    long swaps() const { return swaps_; }
    // On a busy machine its thread may start late: a race begins once it swaps (true), or
    // after the limit (false).
    bool waitUntilSwapping(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (swaps_ == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return swaps_ > 0;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> swaps_{0};
    std::thread thread_;
};

// How long a race goes on from its start: for `rounds` rounds within `usual`, and on until a swap
// has been met (`met` above 0), `longest` at most.
class RaceTime {
public:
    RaceTime(long rounds, std::chrono::milliseconds usual, std::chrono::milliseconds longest = std::chrono::seconds(20))
        : rounds_(rounds), usual_(start_ + usual), longest_(start_ + longest) {}

    bool goOn(long round, long met) const {
        const auto now = std::chrono::steady_clock::now();
        if (now >= longest_) return false;
        return met == 0 || (round < rounds_ && now < usual_);
    }

private:
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    const long rounds_;
    const std::chrono::steady_clock::time_point usual_, longest_;
};

}  // namespace lumeko::testing
