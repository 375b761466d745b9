// dspc: compiles a text netlist through the installed DSP compiler and copies the
// results into a folder of the user's choice.
//
//   dspc <netlist> <output-folder>
//
// Prints the result, where each module went, each DSP's usage and the files written.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>

#include <lumeko/common/log/Logger.h>
#include <lumeko/filesizelimit.h>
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
        fs::copy_file(entry.path(), target / entry.path().filename(), fs::copy_options::overwrite_existing, ec);
        if (ec) {
            std::cerr << "dspc: cannot copy " << entry.path() << ": " << ec.message() << "\n";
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
