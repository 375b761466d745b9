// Shared consistency check of a module class: for a configuration and each
// sample rate, writeParamV appends exactly calc_param_mem words, every offset
// calc_param_offset gives for a control and channel lies inside that block,
// and (where the caller names it) the word there is the control's default.
//
// Use from a test file:
//   for (const auto& c : channel_grid(/*simd=*/false))
//       expect_consistent(ModuleClassIdx::GainSISD, c, defaults_by_rate({{0, 0x3a888888, 0x3a088888}, {1, 0, 0}}));
// A class whose defaults vary by channel passes its own default_word_fn.
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <lumeko/common/log/Logger.h>

#include "tavrinocompiler/modules/module.h"

namespace lumeko::devices::tavrinocompiler::testing {

struct consistency_case {
    std::uint32_t inputs = 1;
    std::uint32_t outputs = 1;
    std::vector<std::uint32_t> params;  // class parameters (stages, bands, tones, ...)
    bool inpConsecutive = true;
    std::vector<std::uint32_t> rates{48000, 96000, 44100};
    // Also require that no two control points share a word.
    bool distinctOffsets = false;
};

// One control word asked for: the control, its index pair as the compile
// pipeline passes it, and the DSP's sample rate.
struct control_point {
    const Module& module;
    const module_control_t& control;
    std::uint32_t first;
    std::uint32_t second;
    std::uint32_t sampleRate;
};

// Expected word at a control point, or nothing to skip the word check.
using default_word_fn = std::function<std::optional<std::uint32_t>(const control_point&)>;

// A control whose default is the same for every channel: one word at 48 kHz,
// one at any other rate.
struct rate_default {
    std::uint32_t ctrl_id;
    std::uint32_t word48k;
    std::uint32_t wordOther;
};

inline default_word_fn defaults_by_rate(std::vector<rate_default> rows) {
    return [rows = std::move(rows)](const control_point& p) -> std::optional<std::uint32_t> {
        for (const auto& r : rows) {
            if (r.ctrl_id == p.control.ctrl_id) return p.sampleRate == 48000 ? r.word48k : r.wordOther;
        }
        return std::nullopt;
    };
}

// Channel-count combinations: SISD counts 1, 2, 3, 7; SIMD counts 2, 4, 8.
inline std::vector<consistency_case> channel_grid(bool simd, std::vector<std::uint32_t> params = {}) {
    const std::vector<std::uint32_t> counts = simd ? std::vector<std::uint32_t>{2, 4, 8}
                                                   : std::vector<std::uint32_t>{1, 2, 3, 7};
    std::vector<consistency_case> cases;
    for (auto n : counts) {
        for (auto m : counts) {
            consistency_case c;
            c.inputs = n;
            c.outputs = m;
            c.params = params;
            cases.push_back(c);
        }
    }
    return cases;
}

// The index pairs the compile pipeline asks a control's offset for.
inline std::vector<std::pair<std::uint32_t, std::uint32_t>> control_index_pairs(const Module& m,
                                                                               const module_control_t& c) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    const auto cls = static_cast<std::uint32_t>(m.modClassIdx);
    const std::uint32_t count = m.paramsV.empty() ? 0u : m.paramsV[0];
    switch (c.ctrl_relation) {
        case 0: pairs.emplace_back(0, 0); break;
        case 1:
            for (std::uint32_t k = 0; k < m.nrOfInputs; ++k) pairs.emplace_back(k, 0);
            break;
        case 2:
            for (std::uint32_t o = 0; o < m.nrOfOutputs; ++o) {
                if (cls == 41 || cls == 42) {
                    for (std::uint32_t t = 0; t < count; ++t) pairs.emplace_back(t, o);
                } else {
                    pairs.emplace_back(0, o);
                }
            }
            break;
        case 3:
            for (std::uint32_t o = 0; o < m.nrOfOutputs; ++o)
                for (std::uint32_t k = 0; k < m.nrOfInputs; ++k) pairs.emplace_back(k, o);
            break;
        case 8:
            if (cls == 45 || cls == 46) {
                for (std::uint32_t o = 0; o < m.nrOfOutputs; ++o)
                    for (std::uint32_t t = 0; t < count; ++t) pairs.emplace_back(t, o);
            }
            break;
        default: break;  // relations 4 to 7 get their addresses elsewhere
    }
    return pairs;
}

// A module of the class set up as the pipeline leaves it before writing.
inline std::shared_ptr<Module> prepared_module(ModuleClassIdx idx, const consistency_case& c, std::uint32_t rate) {
    static hw_setting_t hw{};
    auto m = moduleFactory(idx);
    if (!m) return m;
    m->nrOfInputs = c.inputs;
    m->nrOfOutputs = c.outputs;
    m->paramsV = c.params;
    m->hwSettingP = &hw;
    m->inpConsecutive = c.inpConsecutive;
    m->sampleRate = rate == 96000 ? 96000 : 48000;  // the pipeline stores 48000 or 96000
    m->calc_cycles();
    m->calc_prog_mem();
    m->calc_param_mem();
    m->calc_modulo_mem();
    m->calc_delay_mem();
    m->calc_meter_mem();
    m->calc_patch_points();
    m->calc_algo_inputs();
    m->calc_algo_outputs();
    return m;
}

// A DSP record with distinct addresses for module modIdx and memory regions
// for it when its weights ask for them.
inline dsp_t prepared_dsp(const Module& m, std::uint32_t modIdx, std::uint32_t rate) {
    dsp_t dsp;
    dsp.sampleRate = rate;
    dsp.modReadAddrVV.resize(modIdx + 1);
    dsp.modWriteAddrVV.resize(modIdx + 1);
    for (std::uint32_t i = 0; i < m.nrOfInputs; ++i) dsp.modReadAddrVV[modIdx].push_back(0xC0000 + i);
    for (std::uint32_t o = 0; o < m.nrOfOutputs; ++o) dsp.modWriteAddrVV[modIdx].push_back(0xC1002 + o);
    if (m.weightV[WGHT_METER_MEM] > 0) dsp.modMeterMemAddrM[modIdx] = 0xE6000 + 8;
    if (m.weightV[WGHT_DELAY_MEM] > 0) dsp.modDelayMemAddrM[modIdx] = 0x200000 + 16;
    return dsp;
}

inline void expect_consistent(ModuleClassIdx idx, const consistency_case& c, const default_word_fn& defaults = {}) {
    if (!lumeko::common::log::getLogger(lumeko::common::log::LoggerID::DspCompiler)) {
        lumeko::common::log::initializeLogger();
    }
    constexpr std::uint32_t modIdx = 2;
    const std::vector<std::uint32_t> earlierWords{0x11111111, 0x22222222, 0x33333333};
    for (auto rate : c.rates) {
        std::ostringstream where;
        where << "class " << static_cast<std::uint32_t>(idx) << ", " << c.inputs << " in, " << c.outputs
              << " out, rate " << rate << ", params " << c.params.size()
              << (c.params.empty() ? "" : " first " + std::to_string(c.params[0]))
              << (c.inpConsecutive ? "" : ", copied inputs");
        SCOPED_TRACE(where.str());
        auto m = prepared_module(idx, c, rate);
        ASSERT_TRUE(m) << "no module for the class";
        std::list<dsp_t> dsps{prepared_dsp(*m, modIdx, rate)};
        auto it = dsps.begin();
        it->paramMemV = earlierWords;  // the block goes after the earlier modules' words
        try {
            m->writeParamV(it, modIdx, 0, 0);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "writeParamV threw: " << e.what();
            continue;
        }
        const auto& words = it->paramMemV;
        const std::uint32_t paramMem = m->weightV[WGHT_PARAM_MEM];
        ASSERT_EQ(words.size(), earlierWords.size() + paramMem) << "block length differs from ParamMem";
        EXPECT_TRUE(std::equal(earlierWords.begin(), earlierWords.end(), words.begin()))
            << "earlier words changed";
        std::map<std::uint32_t, std::string> owners;  // offset -> first control point there
        for (const auto& control : m->controlV) {
            for (const auto& [first, second] : control_index_pairs(*m, control)) {
                std::uint32_t offset = 0;
                try {
                    offset = m->calc_param_offset(control, first, second);
                } catch (const std::exception& e) {
                    ADD_FAILURE() << "calc_param_offset(" << control.ctrl_name << ", " << first << ", " << second
                                  << ") threw: " << e.what();
                    continue;
                }
                if (offset >= paramMem) {
                    ADD_FAILURE() << "control " << control.ctrl_name << " (" << first << ", " << second
                                  << ") offset " << offset << " outside block of " << paramMem;
                    continue;
                }
                std::ostringstream point;
                point << control.ctrl_name << " (" << first << ", " << second << ")";
                const auto [owner, fresh] = owners.emplace(offset, point.str());
                if (c.distinctOffsets && !fresh) {
                    ADD_FAILURE() << point.str() << " shares offset " << offset << " with " << owner->second;
                }
                if (!defaults) continue;
                const auto expected = defaults(control_point{*m, control, first, second, rate});
                if (!expected) continue;
                EXPECT_EQ(words[earlierWords.size() + offset], *expected)
                    << "control " << control.ctrl_name << " (" << first << ", " << second << ") at offset "
                    << offset;
            }
        }
    }
}

}  // namespace lumeko::devices::tavrinocompiler::testing
