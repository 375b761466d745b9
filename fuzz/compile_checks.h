// What must hold after every compile the fuzz targets run: the result is 0 or -1,
// a -1 comes with its error line, the output folder holds only the compile's own
// files, and on success no DSP's usage is above 100 % and every placed parameter
// control points into the parameter image its DSP's loader file loads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lumeko/common/log/CaptureSink.h"
#include "lumeko/common/log/Logger.h"
#include "tavrinocompilerinterface/dsp_overlay.h"
#include "tavrinocompilerinterface/output_handle.h"

namespace lumeko::fuzz {

namespace iface = lumeko::devices::tavrinocompilerinterface;

// A broken promise is a finding: say which and stop, so libFuzzer keeps the input.
#define LUMEKO_FUZZ_CHECK(cond, what)                                                        \
    do {                                                                                     \
        if (!(cond)) {                                                                       \
            std::fprintf(stderr, "FUZZ CHECK FAILED %s:%d: %s\n", __FILE__, __LINE__, what); \
            std::abort();                                                                    \
        }                                                                                    \
    } while (0)

// Logging off the console and below error level: formatting every info line would
// cost more than the compile. Error lines are still captured for the -1 check.
inline void quiet_logging() {
    common::log::LoggerConfig config;
    config.logToConsole = false;
    config.logToFile = false;
    config.level = 4;  // spdlog::level::err
    common::log::initializeLogger(config);
    common::log::testing::startCapture();
}

// One handle for the whole run; each input starts from an empty output folder.
inline iface::output_handle& shared_handle() {
    static iface::output_handle handle;
    return handle;
}

inline void begin_compile() {
    shared_handle().clear();
    shared_handle().resource_usage.clear();
    common::log::testing::clearCaptured();
}

// The loader file's parameter word count, after checking the whole file's layout.
inline std::uint32_t loader_param_words(const std::string& path) {
    std::ifstream in(path);
    LUMEKO_FUZZ_CHECK(in.good(), "loader file missing");
    std::vector<std::uint32_t> words;
    std::string line;
    while (std::getline(in, line)) {
        LUMEKO_FUZZ_CHECK(line.size() == 10 && line[0] == '0' && line[1] == 'x', "loader line not 0x%.8x");
        words.push_back(static_cast<std::uint32_t>(std::stoul(line.substr(2), nullptr, 16)));
    }
    LUMEKO_FUZZ_CHECK(words.size() >= 3 && words[0] == 5 && words[2] == 0x8e000u, "program block header");
    const std::uint64_t n = words[1];
    LUMEKO_FUZZ_CHECK(n % 2 == 0 && n <= 24575, "program word count");
    const std::uint64_t p = 3 + 3 * n / 2;
    LUMEKO_FUZZ_CHECK(words.size() >= p + 3 && words[p] == 4 && words[p + 2] == 0xb4000u, "parameter block header");
    const std::uint64_t m = words[p + 1];
    LUMEKO_FUZZ_CHECK(m <= 40960, "parameter word count");
    LUMEKO_FUZZ_CHECK(words.size() == p + 3 + m + 2 && words[p + 3 + m] == 0 && words[p + 4 + m] == 0,
                      "loader file length or end lines");
    return static_cast<std::uint32_t>(m);
}

inline int dsp_id_of(iface::dsp_overlay::dsp_placement placement) {
    static const std::map<std::int32_t, int> ids{{1, 0}, {8, 1}, {16, 2}, {32, 3}, {2, 4}, {4, 5}};
    const auto it = ids.find(static_cast<std::int32_t>(placement));
    return it == ids.end() ? -1 : it->second;
}

inline bool same_modules(const iface::dsp_overlay::overlay& a, const iface::dsp_overlay::overlay& b) {
    if (a.modules().size() != b.modules().size()) return false;
    auto ib = b.modules().begin();
    for (const auto& [name, ma] : a.modules()) {
        const auto& mb = ib->second;
        if (name != ib->first || !ma || !mb) return false;
        if (ma->get_module_class() != mb->get_module_class() || ma->get_dsp_placement() != mb->get_dsp_placement() ||
            ma->get_module_instance_name() != mb->get_module_instance_name() ||
            ma->get_controls() != mb->get_controls()) {
            return false;
        }
        ++ib;
    }
    return true;
}

// Everything that must hold once compile has returned `result` into `ovl`.
inline void check_compile(int result, const iface::dsp_overlay::overlay& ovl) {
    namespace fs = std::filesystem;
    LUMEKO_FUZZ_CHECK(result == 0 || result == -1, "compile result neither 0 nor -1");

    const std::string out = shared_handle().directory();
    const fs::path temp = fs::path(out).parent_path().parent_path();
    for (const auto& entry : fs::directory_iterator(temp)) {
        LUMEKO_FUZZ_CHECK(entry.path().filename() == "output", "file written beside the output folder");
    }
    static const std::set<std::string> allowed{"graph_orig.dot", "graph_new_fwd.dot", "dsp_ovl.json", "dsp_ovl.fb",
                                               "dsp_mod_Class_Control_def.json", "Overlay_DSP_0.ldr",
                                               "Overlay_DSP_1.ldr", "Overlay_DSP_2.ldr", "Overlay_DSP_3.ldr",
                                               "Overlay_DSP_4.ldr", "Overlay_DSP_5.ldr"};
    std::set<std::string> present;
    for (const auto& entry : fs::directory_iterator(out)) {
        LUMEKO_FUZZ_CHECK(entry.is_regular_file() && allowed.count(entry.path().filename().string()) == 1,
                          "unexpected entry in the output folder");
        present.insert(entry.path().filename().string());
    }

    if (result == -1) {
        bool error_line = false;
        for (const auto& line : common::log::testing::capturedLines()) {
            if (line.logger == "dspcompiler" && line.level >= 4) error_line = true;
        }
        LUMEKO_FUZZ_CHECK(error_line, "-1 without an error line");
    }
    // The overlay files, once written, hold the overlay the caller got.
    if (present.count("dsp_ovl.fb") == 1) {
        std::ifstream in(out + "dsp_ovl.fb", std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LUMEKO_FUZZ_CHECK(same_modules(iface::dsp_overlay::overlay(bytes), ovl), "dsp_ovl.fb differs from overlay");
    }
    if (result != 0) return;

    // A DSP over its budget cannot run: such a compile never ends with 0.
    for (const auto& [dsp, usage] : shared_handle().resource_usage) {
        for (const double u : usage) LUMEKO_FUZZ_CHECK(u <= 100.0, "a DSP over 100 % usage with result 0");
    }

    LUMEKO_FUZZ_CHECK(present.count("dsp_ovl.json") == 1 && present.count("dsp_ovl.fb") == 1 &&
                          present.count("dsp_mod_Class_Control_def.json") == 1,
                      "overlay or control-definition file missing");
    LUMEKO_FUZZ_CHECK(present.count("Overlay_DSP_0.ldr") == 1 && present.count("Overlay_DSP_5.ldr") == 1,
                      "loader file of DSP 0 or 5 missing");
    const std::size_t extension = present.count("Overlay_DSP_1.ldr") + present.count("Overlay_DSP_2.ldr") +
                                  present.count("Overlay_DSP_3.ldr") + present.count("Overlay_DSP_4.ldr");
    LUMEKO_FUZZ_CHECK(extension == 0 || extension == 4, "loader files of DSPs 1 to 4 incomplete");

    std::map<int, std::uint32_t> param_words;
    for (const auto& [name, m] : ovl.modules()) {
        LUMEKO_FUZZ_CHECK(m != nullptr, "empty overlay entry");
        const int dsp = dsp_id_of(m->get_dsp_placement());
        LUMEKO_FUZZ_CHECK(dsp >= 0, "placement names no DSP");
        const std::string ldr = out + "Overlay_DSP_" + std::to_string(dsp) + ".ldr";
        LUMEKO_FUZZ_CHECK(present.count(fs::path(ldr).filename().string()) == 1, "loader file of a placement missing");
        if (param_words.count(dsp) == 0) param_words[dsp] = loader_param_words(ldr);
        for (const auto& c : m->get_controls()) {
            // Relations 4 to 7 address signals and meters, not the parameter image.
            const auto r = c.ctrl_relation;
            if (r == iface::dsp_overlay::input_address || r == iface::dsp_overlay::input_meter ||
                r == iface::dsp_overlay::output_meter || r == iface::dsp_overlay::module_meter) {
                continue;
            }
            LUMEKO_FUZZ_CHECK(c.ctrl_address >= 0xB4000u && c.ctrl_address - 0xB4000u < param_words[dsp],
                              "control address outside its DSP's parameter image");
        }
    }
}

}  // namespace lumeko::fuzz
