// dspc: compiles a text netlist through the installed DSP compiler and copies the
// results into a folder of the user's choice.
//
//   dspc <netlist> <output-folder>
//
// Prints the result, where each module went, each DSP's usage and the files written.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>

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

// Copies a result into the user's folder under a temporary name beside its place and renames it
// over the old file, so that the folder holds the old file or the new one whole, never one cut
// short (a full disk, the file-size limit). On failure the temporary file is removed and the
// system's own reason returned; empty on success.
std::string copy_whole(const fs::path& from, const fs::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::strerror(errno);
    struct stat st {};
    std::string temporary = to.string() + ".part-XXXXXX";
    const int out = ::fstat(in, &st) == 0 ? ::mkostemp(temporary.data(), O_CLOEXEC) : -1;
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
    // The permissions of the result, as a plain copy gives them; fsync and close report what the
    // file system could not keep.
    if (why == 0 && ::fchmod(out, st.st_mode & 07777) != 0) why = errno;
    if (why == 0 && ::fsync(out) != 0) why = errno;
    if (::close(out) != 0 && why == 0) why = errno;
    ::close(in);
    if (why == 0 && ::rename(temporary.c_str(), to.c_str()) != 0) why = errno;
    if (why != 0) {
        ::unlink(temporary.c_str());
        return std::strerror(why);
    }
    return {};
}

// Compiles, prints and copies; every failure it cannot go on from is thrown.
int run(const std::string& netlist, const fs::path& target) {
    tci::output_handle handle;  // throws when no temporary folder can be made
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
        const std::string why = copy_whole(entry.path(), target / entry.path().filename());
        if (!why.empty()) {
            std::cerr << "dspc: cannot copy " << entry.path() << ": " << why << "\n";
            return 1;
        }
        std::cout << "  " << entry.path().filename().string() << "\n";
    }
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
