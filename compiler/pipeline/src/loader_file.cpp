// Loader file of one DSP: completes the program image (copy modules first,
// then the modules, the post-amble and padding to an even count) and writes
// both images as text lines "0x%.8x": program block, parameter block, two zeros.
#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "lumeko/common/common.h"
#include "placement_steps.h"

namespace lumeko::devices::tavrinocompiler {

namespace {

constexpr std::size_t PROG_MEM_SIZE = 24575;
constexpr std::size_t PARAM_MEM_SIZE = 40960;
// Appended once after all module code.
constexpr uint64_t POSTAMBLE = 0x00000A3E00000000ull;
constexpr uint32_t PROG_BLOCK_CODE = 5;
constexpr uint32_t PARAM_BLOCK_CODE = 4;
constexpr uint32_t PROG_LOAD_ADDR = 0x8E000;
constexpr uint32_t PARAM_LOAD_ADDR = 0xB4000;
// Keeps the low 48 bits of each 64-bit program word.
constexpr uint64_t LOW48 = 0xFFFFFFFFFFFFull;

void line(std::FILE* f, uint32_t v) { std::fprintf(f, "0x%.8x\n", v); }

void store_progMem_postamble(dsp_t& d) {
    d.progMemV.push_back(POSTAMBLE);
    // Pads to an even count because write_progMem emits words in pairs and would drop an unpaired
    // last word.
    if (d.progMemV.size() % 2) d.progMemV.push_back(0);
    // Checked after the post-amble and padding, so both count toward the limit; overflow stops the
    // compile.
    if (d.progMemV.size() > PROG_MEM_SIZE) {
        log_error("{0}: Program Memory Size {1}  exceeded PROG_MEM_SIZE = {2}", "store_progMem_postamble",
                            d.progMemV.size(), PROG_MEM_SIZE);
        throw std::runtime_error(FATAL_ERROR_TEXT);
    }
}

// Pairs of 48-bit words as a little-endian stream cut into 32-bit lines.
void write_progMem(std::FILE* f, const dsp_t& d) {
    line(f, PROG_BLOCK_CODE);
    // The count is of 48-bit words, not of text lines.
    line(f, static_cast<uint32_t>(d.progMemV.size()));
    line(f, PROG_LOAD_ADDR);
    // Each pair is 96 bits, written as three lines: w0 = 0x111122223333 and w1 = 0x444455556666
    // give 0x22223333, 0x66661111 and 0x44445555.
    for (std::size_t i = 0; i + 1 < d.progMemV.size(); i += 2) {
        const uint64_t w0 = d.progMemV[i] & LOW48;
        const uint64_t w1 = d.progMemV[i + 1] & LOW48;
        line(f, static_cast<uint32_t>(w0));
        line(f, static_cast<uint32_t>((w0 >> 32) | ((w1 & 0xFFFF) << 16)));
        line(f, static_cast<uint32_t>(w1 >> 16));
    }
}

// False when the image is too large; the header lines are written either way.
bool write_paramMem(std::FILE* f, const dsp_t& d) {
    line(f, PARAM_BLOCK_CODE);
    line(f, static_cast<uint32_t>(d.paramMemV.size()));
    line(f, PARAM_LOAD_ADDR);
    // An oversized image gets no body and no trailing zeros.
    if (d.paramMemV.size() > PARAM_MEM_SIZE) {
        log_error("{0}: Parameter Memory Size {1} exceeded PARAM_MEM_SIZE = {2}", "write_paramMem",
                            d.paramMemV.size(), PARAM_MEM_SIZE);
        return false;
    }
    for (uint32_t w : d.paramMemV) line(f, w);
    line(f, 0);
    line(f, 0);
    return true;
}

}  // namespace

// The directory is joined as given, with no separator added.
std::string loader_file_path(const std::string& directory, uint32_t dspId) {
    return directory + LOADER_FILE_PREFIX + std::to_string(dspId) + "." + LOADER_FILE_EXT;
}

void write_loader_text(const dsp_t& d, const std::string& path) {
    std::FILE* f = lumeko_fopen(path.c_str(), "w");
    if (!f) {
        char buffer[256] = {};
        const char* text = lumeko_strerror(buffer, sizeof buffer, errno);
        std::fprintf(stderr, "Can't write to file %s, error: %s\n", path.c_str(), text);
        throw std::runtime_error(FATAL_ERROR_TEXT);
    }
    write_progMem(f, d);
    const bool ok = write_paramMem(f, d);
    // errno is saved before fclose can overwrite it; the saved value is reported when the stream
    // itself failed.
    const bool written = !std::ferror(f);
    const int why = errno;
    if (std::fclose(f) != 0 || !written) fatal_write("write_loader_text", path, written ? errno : why);
    // An oversized parameter image stops the compile only after the file is closed, so its header
    // lines stay on disk.
    if (!ok) throw std::runtime_error(FATAL_ERROR_TEXT);
}

// Appends to the DSP's program image two words per copy module, then the modules, then the
// post-amble and padding, before writing the file.
void write_loader_file(dsp_iter_t d, const cand_vec_t& spModIdxV, module_vec_t& modulePV, ovl::overlay& overlay,
                       output_handle& handle) {
    for (const auto& [node, copy] : d->copyModuleM) {
        d->progMemV.push_back(0x100000000000ull + copy.first);
        d->progMemV.push_back(0x110000000000ull + copy.second);
    }
    store_modules_prog_param_mem(d, spModIdxV, modulePV, overlay);
    store_progMem_postamble(*d);
    write_loader_text(*d, loader_file_path(handle.directory(), d->dspId));
}

}  // namespace lumeko::devices::tavrinocompiler
