// Opening below a folder held by a descriptor, so that no path component can be swapped for a link
// between a check and the open.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace lumeko::services {

// Owns one file descriptor.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Hands the descriptor over to the caller.
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Opens path (components separated by "/"; empty ones and "." left out) below the folder open as
// folder, whose canonical path has the components folderParts, with flags (O_CLOEXEC added, and
// O_NOCTTY unless O_PATH). Symbolic links are followed only while they stay below the folder. On
// failure the descriptor is invalid and error holds the reason: EXDEV for a path leading out of the
// folder, ELOOP for too many links, else what the system reported.
Descriptor openBeneath(int folder, const std::vector<std::string>& folderParts, const std::string& path, int flags,
                       int& error);

// The components of a path, without empty ones and ".".
std::vector<std::string> pathComponents(const std::string& path);

// Test hook: false makes every open take the component-by-component way of kernels without openat2.
void setUseOpenat2(bool use);

}  // namespace lumeko::services
