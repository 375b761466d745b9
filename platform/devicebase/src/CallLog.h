// The simulated amplifiers' call log: one JSON line per driver call, in the file LUMEKO_AMP_SIM_LOG names.
#pragma once

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace lumeko::devices::detail {

class CallLog {
public:
    static CallLog& instance();

    // {"t_ms": 12, "service": "...", "call": "...", "args": [...]}; nothing when no log is named.
    void write(const std::string& service, const std::string& call, const nlohmann::json& args);

    // JSON in one line with a blank after every "," and ":" between items, as the log shows it.
    static std::string format(const nlohmann::json& value);

private:
    CallLog();
    std::mutex mutex_;
    std::chrono::steady_clock::time_point start_;
    std::string path_;       // the file now open (or last refused)
    std::ofstream file_;
    bool refused_ = false;   // the named file could not be opened; warned once
};

}  // namespace lumeko::devices::detail
