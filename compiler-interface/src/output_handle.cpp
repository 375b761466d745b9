// Output handle: a temporary working directory per compilation, removed with
// the handle, and its zip file with checksum.
#include "tavrinocompilerinterface/output_handle.h"

#include <exception>

#include "lumeko/server/HostInterface.h"

namespace lumeko::devices::tavrinocompilerinterface {
namespace {

using lumeko::server::HostInterface;

// Fixed time stamp of every zip entry, so the same output gives the same zip and checksum.
constexpr double zip_time_julian_day = 2446364.55694;

void clear_files_below(const std::string& directory) {
    for (const std::string& entry : HostInterface::ls(directory, true)) {
        if (HostInterface::isDirectory(entry)) {
            clear_files_below(entry);
        } else {
            HostInterface::remove(entry);
        }
    }
}

}  // namespace

output_handle::output_handle() : temp_dir_(HostInterface::createTemporaryDirectory()) {
    HostInterface::mkdir_p(temp_dir_ + "/output");
}

output_handle::output_handle(output_handle&& other) noexcept
    : resource_usage(std::move(other.resource_usage)),
      temp_dir_(std::move(other.temp_dir_)),
      checksum_(std::move(other.checksum_)) {
    other.resource_usage.clear();
    other.temp_dir_.clear();
    other.checksum_.clear();
}

output_handle& output_handle::operator=(output_handle&& other) noexcept {
    if (this != &other) {
        // The former temporary directory stays on disk; only the destructor removes one.
        resource_usage = std::move(other.resource_usage);
        temp_dir_ = std::move(other.temp_dir_);
        checksum_ = std::move(other.checksum_);
        other.resource_usage.clear();
        other.temp_dir_.clear();
        other.checksum_.clear();
    }
    return *this;
}

output_handle::~output_handle() {
    // A moved-from handle owns no directory; an empty path would name the working directory.
    if (temp_dir_.empty()) return;
    try {
        if (HostInterface::isDirectory(temp_dir_)) HostInterface::remove(temp_dir_);
    } catch (...) {
        // A destructor must not throw; a directory left behind is the lesser harm.
    }
}

std::string output_handle::directory() const { return temp_dir_ + "/output/"; }

void output_handle::clear() { clear_files_below(temp_dir_); }

std::tuple<std::string, std::string> output_handle::make_zip_file() {
    try {
        const std::string zip_path = temp_dir_ + "/output.zip";
        HostInterface::zip(directory(), zip_path, true, zip_time_julian_day);
        std::string checksum = HostInterface::checkSumFile(zip_path);
        checksum_ = checksum;
        return {zip_path, checksum};
    } catch (...) {
        return {std::string(), std::string()};
    }
}

std::string output_handle::md5sum() const { return checksum_; }

}  // namespace lumeko::devices::tavrinocompilerinterface
