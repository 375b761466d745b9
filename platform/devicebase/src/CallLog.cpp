// Call log of the simulated amplifiers. The file is named by LUMEKO_AMP_SIM_LOG, read at every call so
// that a changed setting takes effect; lines are appended and flushed one by one.
#include "CallLog.h"

#include <cstdlib>
#include <iostream>

#include "lumeko/common/log/Logger.h"

namespace lumeko::devices::detail {

CallLog& CallLog::instance()
{
    // A function-local static is built on the first call to instance, so start_, the zero of every
    // t_ms, is the moment the log is first used.
    static CallLog log;
    return log;
}

CallLog::CallLog() : start_(std::chrono::steady_clock::now()) {}

// Arrays and objects are rebuilt by hand so that each separator gets a blank. Scalars, strings
// included, go through dump, whose replace handler substitutes invalid UTF-8 instead of throwing.
std::string CallLog::format(const nlohmann::json& value)
{
    if (value.is_array()) {
        std::string out = "[";
        bool first = true;
        for (const auto& item : value) {
            if (!first)
                out += ", ";
            first = false;
            out += format(item);
        }
        return out + "]";
    }
    if (value.is_object()) {
        std::string out = "{";
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            if (!first)
                out += ", ";
            first = false;
            // The key is wrapped as a JSON string and formatted, so quotes and backslashes in a
            // key are escaped like any value.
            out += format(nlohmann::json(key)) + ": " + format(item);
        }
        return out + "}";
    }
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void CallLog::write(const std::string& service, const std::string& call, const nlohmann::json& args)
{
    // The variable is read on every call, before the lock, so a changed setting reopens the log on
    // the next write. Unset and empty both mean no log.
    const char* env = std::getenv("LUMEKO_AMP_SIM_LOG");
    const std::string path = env ? env : "";
    // The time is taken before waiting for the lock, so t_ms is when the call arrived rather than
    // when its line could be written.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);

    std::lock_guard lock(mutex_);
    // Only a new name closes and reopens the file. A refused name is not retried until the
    // variable names another file, so the error is reported once per name.
    if (path != path_) {
        file_.close();
        // Resets error flags left on the stream by an earlier failed open or write, so the next
        // open starts from a good state.
        file_.clear();
        path_ = path;
        refused_ = false;
        if (!path_.empty()) {
            file_.open(path_, std::ios::app | std::ios::binary);
            if (!file_) {
                refused_ = true;
                const std::string text = "LUMEKO_AMP_SIM_LOG: cannot open \"" + path_ + "\"; driver calls are not logged";
                if (auto logger = lumeko::common::log::getLogger(lumeko::common::log::LoggerID::Application))
                    logger->error("{}", text);
                else
                    std::cerr << "error: " << text << '\n';
            }
        }
    }
    if (path_.empty() || refused_)
        return;
    // Keys in the documented order (a JSON object would sort them).
    file_ << "{\"t_ms\": " << ms.count() << ", \"service\": " << format(service) << ", \"call\": " << format(call)
          << ", \"args\": " << format(args) << "}\n";
    // Flushed after each line, so the file holds every call up to the last one even if the process
    // ends abruptly.
    file_.flush();
}

}  // namespace lumeko::devices::detail
