// dspc: compiles a text netlist through the installed DSP compiler and copies the
// results into a folder of the user's choice.
//
//   dspc <netlist> <output-folder>
//
// Prints the result, where each module went, each DSP's usage and the files written.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <lumeko/common/log/Logger.h>
#include <lumeko/filesizelimit.h>
#include <lumeko/wholeio.h>
#include <tavrinocompiler/compile.h>
#include <tavrinocompilerinterface/dsp_overlay.h>
#include <tavrinocompilerinterface/output_handle.h>

namespace fs = std::filesystem;
namespace tci = lumeko::devices::tavrinocompilerinterface;

namespace {

// The overlay names DSPs by placement bit; users think in DSP ids.
int dsp_id_of(unsigned placement) {
    static const std::map<unsigned, int> ids{{1, 0}, {8, 1}, {16, 2}, {32, 3}, {2, 4}, {4, 5}};
    auto it = ids.find(placement);
    return it == ids.end() ? -1 : it->second;
}

// The temporary file of the copy under way, and the compile's working folder (its output folder
// and the folder that holds it), for the handler of SIGINT and SIGTERM, so that a compile or a
// copy broken off leaves nothing behind; set and cleared with both signals held back.
char partPath[PATH_MAX];
volatile sig_atomic_t partPathSet = 0;
char workFolders[2][PATH_MAX];
volatile sig_atomic_t workFoldersSet = 0;

// Removes the files of a folder, then the folder, by system calls alone (no allocation, no lock),
// as a signal handler may. A file removed while the folder is read may hide one not yet read, so
// the folder is read again until a reading removes nothing.
void removeFolderNow(const char* folder) {
    const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        for (int pass = 0; pass < 8 && ::lseek(fd, 0, SEEK_SET) == 0; ++pass) {
            bool removed = false;
            alignas(dirent64) char entries[4096];
            ssize_t size = 0;
            while ((size = ::getdents64(fd, entries, sizeof entries)) > 0) {
                for (ssize_t at = 0; at < size;) {
                    const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
                    at += entry->d_reclen;
                    if (::strcmp(entry->d_name, ".") != 0 && ::strcmp(entry->d_name, "..") != 0 &&
                        ::unlinkat(fd, entry->d_name, 0) == 0)
                        removed = true;
                }
            }
            if (!removed) break;
        }
        ::close(fd);
    }
    ::rmdir(folder);
}

extern "C" void removePartAndEnd(int sig) {
    if (partPathSet) ::unlink(partPath);
    if (workFoldersSet) {
        for (const char* folder : workFolders) removeFolderNow(folder);
    }
    // Ends dspc as the signal would have, once the handler returns.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void removePartOnSignals() {
    struct sigaction action {};
    action.sa_handler = removePartAndEnd;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    for (const int sig : {SIGINT, SIGTERM}) {
        // A signal ignored from the start (SIGINT in a background job) stays ignored.
        struct sigaction before {};
        if (::sigaction(sig, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) ::sigaction(sig, &action, nullptr);
    }
}

// SIGINT and SIGTERM held back for as long as it lives.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t both;
        sigemptyset(&both);
        sigaddset(&both, SIGINT);
        sigaddset(&both, SIGTERM);
        ::sigprocmask(SIG_BLOCK, &both, &before_);
    }
    ~SignalsHeld() { ::sigprocmask(SIG_SETMASK, &before_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t before_{};
};

// The compile's output handle, whose working folder the handler of SIGINT and SIGTERM removes
// as the handle would: made and let go with both signals held back, so that the handler knows
// the folder exactly while it is there.
class WorkingFolder {
public:
    WorkingFolder() {
        const SignalsHeld held;
        handle_.emplace();  // throws when no temporary folder can be made
        const fs::path output = fs::path(handle_->directory()).parent_path();
        const std::string folders[2] = {output.string(), output.parent_path().string()};
        if (folders[0].size() < PATH_MAX && folders[1].size() < PATH_MAX) {
            for (int i = 0; i < 2; ++i) std::memcpy(workFolders[i], folders[i].c_str(), folders[i].size() + 1);
            workFoldersSet = 1;
        }
    }
    ~WorkingFolder() {
        const SignalsHeld held;
        handle_.reset();
        workFoldersSet = 0;
    }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

    tci::output_handle& handle() { return *handle_; }

private:
    std::optional<tci::output_handle> handle_;
};

// Copies a result into the user's folder under a temporary name beside its place and renames it
// over the old file, so that the folder holds the old file or the new one whole, never one cut
// short (a full disk, the file-size limit). On failure the temporary file is removed and the
// system's own reason returned; empty on success.
std::string copy_whole(const fs::path& from, const fs::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::strerror(errno);
    struct stat st {};
    std::string temporary;
    int out = -1;
    {
        const SignalsHeld held;
        out = ::fstat(in, &st) == 0 ? lumeko::createBeside(to.string(), 0600, temporary) : -1;
        if (out >= 0 && temporary.size() < sizeof partPath) {
            std::memcpy(partPath, temporary.c_str(), temporary.size() + 1);
            partPathSet = 1;
        }
    }
    if (out < 0) {
        const int why = errno;
        ::close(in);
        return std::strerror(why);
    }
    int why = 0;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got < 0) why = errno;
            break;
        }
        if (!lumeko::writeWholeFd(out, buffer, static_cast<std::size_t>(got))) {
            why = errno;
            break;
        }
    }
    ::close(in);
    // The permissions of the result, as a plain copy gives them; fsync and close report what the
    // file system could not keep.
    if (why == 0 && ::fchmod(out, st.st_mode & 07777) != 0) why = errno;
    {
        const SignalsHeld held;
        why = lumeko::replaceWithBeside(out, temporary, to.string(), why);
        partPathSet = 0;
    }
    return why == 0 ? std::string() : std::strerror(why);
}

// What a compile writes but can do without: it goes on, its result unchanged, when it cannot
// write them. An earlier compile's file of such a name would pass for this one's.
constexpr const char* droppableResults[] = {"graph_orig.dot", "graph_new_fwd.dot", "dsp_mod_Class_Control_def.json"};

// Removes from the user's folder each such file this compile did not leave, and says so. Only
// what dspc itself could have left there goes: a regular file, or a link by its name alone,
// never the file it names; what else stands at that name is named and left as it is.
void drop_earlier_results(const fs::path& results, const fs::path& target) {
    for (const char* name : droppableResults) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(results / name, ec))) continue;
        const fs::path earlier = target / name;
        std::string what;
        struct stat st {};
        if (::lstat(earlier.c_str(), &st) != 0) {
            // Nothing of that name: nothing to say but that the result is missing.
        } else if (S_ISDIR(st.st_mode)) {
            what = " (a folder stands at that name and is left as it is)";
        } else if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
            what = " (what stands at that name is not a file dspc writes and is left as it is)";
        } else if (::unlink(earlier.c_str()) == 0) {
            what = " (the earlier file of that name is removed)";
        } else {
            what = std::string(" (the earlier file of that name cannot be removed: ") + std::strerror(errno) + ")";
        }
        std::cerr << "dspc: not written by this compile: " << earlier << what << "\n";
    }
}

// Compiles, prints and copies; every failure it cannot go on from is thrown.
int run(const std::string& netlist, const fs::path& target) {
    WorkingFolder work;
    tci::output_handle& handle = work.handle();
    dsp_overlay::overlay overlay;
    const int result = lumeko::devices::tavrinocompiler::compile(netlist, handle, overlay);

    std::cout << "compile " << netlist << ": " << (result == 0 ? "all modules placed" : "FAILED") << " (result "
              << result << ")\n";

    std::cout << "\nmodule placement:\n";
    for (const auto& [name, module] : overlay.modules()) {
        if (!module) continue;
        const int dsp = dsp_id_of(static_cast<unsigned>(module->get_dsp_placement()));
        std::printf("  %-24s DSP %d  (%zu controls)\n", name.c_str(), dsp, module->get_controls().size());
    }

    std::cout << "\nDSP usage (cycles, program memory, delay memory):\n";
    for (const auto& [dsp, usage] : handle.resource_usage) {
        std::printf("  DSP %d:", dsp);
        for (double u : usage) std::printf("  %6.2f %%", u);
        std::printf("\n");
    }

    std::error_code ec;
    fs::create_directories(target, ec);
    std::cout << "\nfiles written to " << target.string() << ":\n";
    for (const auto& entry : fs::directory_iterator(handle.directory())) {
        const fs::path to = target / entry.path().filename();
        const std::string why = copy_whole(entry.path(), to);
        if (!why.empty()) {
            std::cerr << "dspc: cannot copy " << to << ": " << why << "\n";
            return 1;
        }
        std::cout << "  " << entry.path().filename().string() << "\n";
    }
    drop_earlier_results(handle.directory(), target);
    return result == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Past the file-size limit a write fails and the compile or the copy reports it.
    lumeko::writesPastFileSizeLimitFail();
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " <netlist> <output-folder>\n";
        return 2;
    }
    const std::string netlist = argv[1];
    const fs::path target = argv[2];
    if (!fs::is_regular_file(netlist)) {
        std::cerr << "dspc: cannot read netlist '" << netlist << "'\n";
        return 2;
    }

    removePartOnSignals();
    lumeko::common::log::initializeLogger();
    int code = 1;
    try {
        code = run(netlist, target);
    } catch (const std::exception& e) {
        std::cerr << "dspc: " << e.what() << "\n";
        code = 1;
    }
    lumeko::common::log::terminateLogger();
    return code;
}
