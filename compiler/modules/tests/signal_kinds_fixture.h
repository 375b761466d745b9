// Shared fixture and checks of the signal module kinds' tests (meter, delay,
// filters, generators): module and DSP set-up, the class-table check, the
// failure checks and the consistency sweep over both layouts of a family.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <lumeko/common/log/CaptureSink.h>
#include <lumeko/common/log/Logger.h>

#include "consistency.h"
#include "tavrinocompiler/modules/module.h"

namespace lumeko::devices::tavrinocompiler::testing::signal_kinds {

using Words = std::vector<std::uint32_t>;
namespace logt = lumeko::common::log::testing;

inline constexpr std::uint32_t MOD_IDX = 1;
inline constexpr std::uint32_t ONE = 0x3f800000;
inline const char* const FATAL_TEXT = "FATAL DSP Compiler ERROR, exiting!!!";

// The one captured log line, or a note of how many there were.
inline std::string only_line() {
    const auto lines = logt::capturedLines();
    return lines.size() == 1 ? lines[0].message : std::string("<" + std::to_string(lines.size()) + " lines>");
}

class KindTest : public ::testing::Test {
protected:
    void SetUp() override {
        lumeko::common::log::initializeLogger();
        logt::startCapture();
    }
    void TearDown() override { logt::stopCapture(); }

    // A module with the given channels and class parameters, weights computed.
    static std::shared_ptr<Module> prepared(ModuleClassIdx idx, std::uint32_t inputs, std::uint32_t outputs,
                                            Words params = {}, bool consecutive = true) {
        consistency_case c;
        c.inputs = inputs;
        c.outputs = outputs;
        c.params = std::move(params);
        c.inpConsecutive = consecutive;
        return prepared_module(idx, c, 48000);
    }

    // A bare module, weights not computed (for parameters the weights refuse).
    static std::shared_ptr<Module> bare(ModuleClassIdx idx, const char* name, std::uint32_t n, Words params) {
        auto m = moduleFactory(idx);
        m->modName = name;
        m->nrOfInputs = n;
        m->nrOfOutputs = n;
        m->paramsV = std::move(params);
        return m;
    }

    // Read addresses 0xC0000 + i, write addresses 0xC1002 + o, at the rate.
    static std::list<dsp_t> dsps_for(const Module& m, std::uint32_t rate = 48000) {
        return {prepared_dsp(m, MOD_IDX, rate)};
    }

    // The words the writer appends to the first DSP of dsps.
    static Words written(const Module& m, std::list<dsp_t> dsps, std::uint32_t inpIdx, std::uint32_t outIdx) {
        auto it = dsps.begin();
        m.writeParamV(it, MOD_IDX, inpIdx, outIdx);
        return it->paramMemV;
    }
};

// Runs op expecting the exception type E with exactly the text.
template <class E>
void expect_throw_text(const std::function<void()>& op, const char* text, const std::string& what = "") {
    try {
        op();
        ADD_FAILURE() << "no throw" << (what.empty() ? "" : " from " + what);
    } catch (const E& e) {
        EXPECT_STREQ(e.what(), text);
    }
}

inline void expect_fatal(const std::function<void()>& op, const std::string& what = "") {
    expect_throw_text<std::runtime_error>(op, FATAL_TEXT, what);
}

inline void expect_invalid_subscript(const std::function<void()>& op) {
    expect_throw_text<std::out_of_range>(op, "invalid vector subscript");
}

// Runs the writer expecting the fatal error; returns the words it left.
inline Words words_left_by_fatal_writer(const Module& m, std::list<dsp_t> dsps, std::uint32_t inpIdx = 0,
                                        std::uint32_t outIdx = 0) {
    auto it = dsps.begin();
    expect_fatal([&] { m.writeParamV(it, MOD_IDX, inpIdx, outIdx); });
    return it->paramMemV;
}

// calc_param_offset for the control fails with "No such param!" and logs
// "<Class>Module::calc_param_offset(): Module Class <Class>" + tail.
inline void expect_no_such_param(const Module& m, const module_control_t& control, const std::string& tail) {
    logt::clearCaptured();
    expect_throw_text<std::out_of_range>([&] { m.calc_param_offset(control, 0, 0); }, "No such param!");
    EXPECT_EQ(only_line(), m.modClassName + "Module::calc_param_offset(): Module Class " + m.modClassName + tail);
}

// The writer fails before writing anything when the module lacks the address
// its block names, instead of reading past the DSP's address list.
inline void expect_missing_address_fatal(const Module& m, std::list<dsp_t> dsps, std::uint32_t inpIdx,
                                         std::uint32_t outIdx, const char* logged) {
    auto it = dsps.begin();
    EXPECT_THROW(m.writeParamV(it, MOD_IDX, inpIdx, outIdx), std::runtime_error);
    EXPECT_TRUE(it->paramMemV.empty());
    EXPECT_TRUE(logt::captured(logged));
}

struct control_row {
    std::uint32_t id;
    std::uint32_t relation;
    const char* name;
};

// The class table of one variant of a SISD/SIMD family: name, layout, both
// indices, controls, template length and its closing zero word. False when
// the module or its template is missing, so the caller can stop.
inline bool expect_class_tables(const std::shared_ptr<Module>& m, const char* name, bool simd, ModuleClassIdx sisdIdx,
                                ModuleClassIdx simdIdx, const std::vector<control_row>& controls,
                                std::size_t templateWords) {
    if (!m) {
        ADD_FAILURE() << "no module for " << name;
        return false;
    }
    EXPECT_EQ(m->modClassName, name);
    EXPECT_EQ(m->is_simd(), simd);
    EXPECT_EQ(m->get_sisd_class_idx(), sisdIdx);
    EXPECT_EQ(m->get_simd_class_idx(), simdIdx);
    EXPECT_EQ(m->controlV.size(), controls.size());
    for (std::size_t k = 0; k < controls.size() && k < m->controlV.size(); ++k) {
        EXPECT_EQ(m->controlV[k].ctrl_id, controls[k].id);
        EXPECT_EQ(m->controlV[k].ctrl_relation, controls[k].relation);
        EXPECT_EQ(m->controlV[k].ctrl_name, controls[k].name);
    }
    if (m->progTemplateV.size() != templateWords) {
        ADD_FAILURE() << name << " template has " << m->progTemplateV.size() << " words, expected " << templateWords;
        return false;
    }
    EXPECT_EQ(m->progTemplateV.back(), 0u);
    return true;
}

// The consistency sweep over the channel grid of both variants, for each
// class-parameter set and each input layout asked for.
inline void expect_family_consistent(ModuleClassIdx sisdIdx, ModuleClassIdx simdIdx,
                                     const std::vector<Words>& paramSets, const default_word_fn& defaults,
                                     std::initializer_list<bool> layouts) {
    for (const Words& params : paramSets) {
        for (bool consecutive : layouts) {
            for (auto c : channel_grid(false, params)) {
                c.inpConsecutive = consecutive;
                expect_consistent(sisdIdx, c, defaults);
            }
            for (auto c : channel_grid(true, params)) {
                c.inpConsecutive = consecutive;
                expect_consistent(simdIdx, c, defaults);
            }
        }
    }
}

}  // namespace lumeko::devices::tavrinocompiler::testing::signal_kinds
