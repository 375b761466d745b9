// Fuzz target: a text netlist from the fuzzer's bytes, compiled through the path
// form of compile. Checks of the outputs are in compile_checks.h.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "compile_checks.h"
#include "tavrinocompiler/compile.h"

namespace {

std::string& netlist_path() {
    static std::string path;
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    lumeko::fuzz::quiet_logging();
    // The netlist file lives in its own folder, apart from the compile's output folder.
    std::string dir = std::filesystem::temp_directory_path().string() + "/lumeko-netlist-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    netlist_path() = dir + "/input.net";
    lumeko::fuzz::shared_handle();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        std::ofstream out(netlist_path(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    lumeko::fuzz::begin_compile();
    dsp_overlay::overlay ovl;
    const int result = lumeko::devices::tavrinocompiler::compile(netlist_path(), lumeko::fuzz::shared_handle(), ovl);
    lumeko::fuzz::check_compile(result, ovl);
    return 0;
}
