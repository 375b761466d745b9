// Test support: a thread that swaps two names in a loop, as someone racing the server would.
#pragma once

#include <atomic>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <stdio.h>

namespace ftptest {

// Exchanges a and b atomically, over and over, until destroyed.
class Swapper {
public:
    Swapper(std::filesystem::path a, std::filesystem::path b)
        : thread_([this, a = std::move(a), b = std::move(b)] {
              while (!stop_) {
                  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)
                      ++swaps_;
              }
          }) {}
    ~Swapper() {
        stop_ = true;
        thread_.join();
    }
    Swapper(const Swapper&) = delete;
    Swapper& operator=(const Swapper&) = delete;
    long swaps() const { return swaps_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> swaps_{0};
    std::thread thread_;
};

}  // namespace ftptest
