// Code shared by the filter and generator families of channel modules: the
// weights of a family sized by one class parameter N, the weights of a
// generator family (a run of words per output), and the heads of their
// parameter blocks.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "tavrinocompiler/modules/module_helpers.h"

namespace lumeko::devices::tavrinocompiler {

// The three N-dependent weights, wide enough not to wrap.
struct wide_sizes {
    std::uint64_t cycles, paramMem, moduloMem;

    bool fit_32_bits() const {
        constexpr std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
        return cycles <= limit && paramMem <= limit && moduloMem <= limit;
    }
};

// A family whose cycles, parameter memory and modulo memory follow from N.
// The derived class reads N (refusing values whose weights do not fit) and
// computes the wide weights for it.
template <std::uint32_t Idx>
class SizedFamilyModule : public FamilyModule<Idx> {
public:
    using FamilyModule<Idx>::FamilyModule;
    ~SizedFamilyModule() override = default;

    std::uint32_t calc_cycles() override {
        return put_weight(*this, WGHT_CYCLES, static_cast<std::uint32_t>(sized("calc_cycles").cycles));
    }
    std::uint32_t calc_prog_mem() override {
        return put_weight(*this, WGHT_PROG_MEM, template_size(*this) + copy_cost(*this));
    }
    std::uint32_t calc_param_mem() override {
        return put_weight(*this, WGHT_PARAM_MEM, static_cast<std::uint32_t>(sized("calc_param_mem").paramMem));
    }
    std::uint32_t calc_modulo_mem() override {
        return put_weight(*this, WGHT_MODULO_MEM, static_cast<std::uint32_t>(sized("calc_modulo_mem").moduloMem));
    }

protected:
    // N, bounds-checked; op names the caller in the fatal line.
    virtual std::uint32_t checked_count(const char* op) const = 0;
    virtual wide_sizes sizes_of(std::uint64_t count) const = 0;

private:
    wide_sizes sized(const char* op) const { return sizes_of(checked_count(op)); }
};

// The head of a block for one channel: the SIMD block names the first pair
// whatever inpIdx says; units counts channels (SISD) or pairs (SIMD).
struct channel_block_head {
    std::uint32_t units;
    std::uint32_t readAddr;
    std::uint32_t writeAddr;
};

inline channel_block_head channel_head(const Module& m, const dsp_t& dsp, std::uint32_t modIdx, std::uint32_t inpIdx,
                                       bool simd) {
    const std::string fn = qualified_name(m, "writeParamV");
    const writer_ctx ctx{fn.c_str()};
    const std::uint32_t channel = simd ? 0 : inpIdx;
    const std::uint32_t readAddr = read_addr(m, dsp, modIdx, channel, ctx);
    const std::uint32_t writeAddr = write_addr(m, dsp, modIdx, channel, ctx);
    return {simd ? m.nrOfInputs / 2 : m.nrOfInputs, readAddr, writeAddr};
}

// Units, read address and write address, in that order.
inline void append_head(dsp_t& dsp, const channel_block_head& head) {
    append_word(dsp, head.units);
    append_word(dsp, head.readAddr);
    append_word(dsp, head.writeAddr);
}

// How a generator family's weights grow with its outputs (units are outputs
// in SISD, output pairs in SIMD).
struct generator_shape {
    std::uint32_t cyclesPerUnit;
    std::uint32_t cyclesBase;
    std::uint32_t outputRun;        // parameter words per output
    std::uint32_t firstOutputWord;  // words ahead of the first output's run
};

template <std::uint32_t Idx>
class GeneratorFamilyModule : public FamilyModule<Idx> {
public:
    GeneratorFamilyModule(std::vector<module_control_t> controls, std::vector<std::uint64_t> progTemplate,
                          generator_shape shape)
        : FamilyModule<Idx>(std::move(controls), std::move(progTemplate)), shape_(shape) {}
    ~GeneratorFamilyModule() override = default;

    std::uint32_t calc_cycles() override {
        const std::uint32_t units = family_of(Idx).isSimd ? this->nrOfOutputs / 2 : this->nrOfOutputs;
        return put_weight(*this, WGHT_CYCLES, shape_.cyclesPerUnit * units + shape_.cyclesBase);
    }
    // The module reads no inputs, so copies cost nothing.
    std::uint32_t calc_prog_mem() override { return put_weight(*this, WGHT_PROG_MEM, template_size(*this)); }
    std::uint32_t calc_param_mem() override {
        return put_weight(*this, WGHT_PARAM_MEM, shape_.outputRun * this->nrOfOutputs + shape_.firstOutputWord);
    }
    // Its patch points are its outputs alone.
    std::uint32_t calc_patch_points() override { return put_weight(*this, WGHT_PATCH_POINTS, this->nrOfOutputs); }

private:
    generator_shape shape_;
};

// The head of a generator's block: outputs (SISD) or output pairs (SIMD),
// and the write address of output outIdx.
struct generator_block_head {
    std::uint32_t units;
    std::uint32_t writeAddr;
};

inline generator_block_head generator_head(const Module& m, const dsp_t& dsp, std::uint32_t modIdx,
                                           std::uint32_t outIdx, bool simd) {
    const std::string fn = qualified_name(m, "writeParamV");
    const std::uint32_t writeAddr = write_addr(m, dsp, modIdx, outIdx, writer_ctx{fn.c_str()});
    return {simd ? m.nrOfOutputs / 2 : m.nrOfOutputs, writeAddr};
}

}  // namespace lumeko::devices::tavrinocompiler
