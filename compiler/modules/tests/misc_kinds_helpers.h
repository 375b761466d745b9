// Checks the Automixer, ANC, Alarm, Chime and Effect tests share: a fixture
// with the logger set up, blocks written the usual way, class data, and
// failures that must throw a given text and log a given line.
#pragma once

#include <cstddef>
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
#include <tavrinocompilerinterface/module_class_idx.h>

#include "consistency.h"

namespace lumeko::devices::tavrinocompiler::testing::misc {

namespace logcap = lumeko::common::log::testing;

constexpr std::uint32_t kModIdx = 2;
inline const std::string kFatal = "FATAL DSP Compiler ERROR, exiting!!!";

// The libraries use the logger unchecked, so every test starts it.
class KindTest : public ::testing::Test {
protected:
    void SetUp() override { lumeko::common::log::initializeLogger(); }
};

// A module of `idx` with n inputs and m outputs, prepared at `rate`.
inline std::shared_ptr<Module> module_of(ModuleClassIdx idx, std::uint32_t n, std::uint32_t m,
                                         bool consecutive = true, std::uint32_t rate = 48000,
                                         std::vector<std::uint32_t> params = {}) {
    consistency_case c;
    c.inputs = n;
    c.outputs = m;
    c.params = std::move(params);
    c.inpConsecutive = consecutive;
    return prepared_module(idx, c, rate);
}

// Copying inputs that are not consecutive costs `extra` cycles and program
// words, and no parameter words.
inline void expect_copy_cost(const Module& base, const Module& copied, std::uint32_t extra) {
    EXPECT_EQ(copied.weightV[WGHT_CYCLES], base.weightV[WGHT_CYCLES] + extra);
    EXPECT_EQ(copied.weightV[WGHT_PROG_MEM], base.weightV[WGHT_PROG_MEM] + extra);
    EXPECT_EQ(copied.weightV[WGHT_PARAM_MEM], base.weightV[WGHT_PARAM_MEM]);
}

// The module is consistent for every pairing of the input and output counts,
// with inputs consecutive and copied.
inline void expect_consistent_grid(ModuleClassIdx idx, const std::vector<std::uint32_t>& inputs,
                                   const std::vector<std::uint32_t>& outputs, const default_word_fn& defaults) {
    for (bool consecutive : {true, false}) {
        for (std::uint32_t n : inputs) {
            for (std::uint32_t m : outputs) {
                consistency_case c;
                c.inputs = n;
                c.outputs = m;
                c.inpConsecutive = consecutive;
                expect_consistent(idx, c, defaults);
            }
        }
    }
}

// Control id i sits at offsets[i] for the index pair (0, 0) and for
// (inpIdx, outIdx) alike.
inline void expect_fixed_offsets(const Module& m, const std::vector<std::uint32_t>& offsets, std::uint32_t inpIdx,
                                 std::uint32_t outIdx, const std::string& note) {
    for (std::uint32_t id = 0; id < offsets.size(); ++id) {
        EXPECT_EQ(m.calc_param_offset(m.controlV[id], 0, 0), offsets[id]);
        EXPECT_EQ(m.calc_param_offset(m.controlV[id], inpIdx, outIdx), offsets[id]) << note;
    }
}

using dsp_tweak = std::function<void(dsp_t&)>;

// The block the module writes into one prepared DSP at `rate`, after `tweak`
// has changed that DSP.
inline std::vector<std::uint32_t> written_block(const Module& m, std::uint32_t rate = 48000, std::uint32_t inpIdx = 0,
                                                std::uint32_t outIdx = 0, const dsp_tweak& tweak = {}) {
    std::list<dsp_t> dsps{prepared_dsp(m, kModIdx, rate)};
    if (tweak) tweak(dsps.front());
    auto it = dsps.begin();
    m.writeParamV(it, kModIdx, inpIdx, outIdx);
    return it->paramMemV;
}

// Writing the block must throw E; returns the words written before it did.
template <class E>
std::vector<std::uint32_t> throwing_block(const Module& m, const dsp_tweak& tweak = {}) {
    std::list<dsp_t> dsps{prepared_dsp(m, kModIdx, 48000)};
    if (tweak) tweak(dsps.front());
    auto it = dsps.begin();
    EXPECT_THROW(m.writeParamV(it, kModIdx, 0, 0), E);
    return it->paramMemV;
}

// Runs `act` under a log capture; it must throw E with text `what`. Returns
// the lines logged meanwhile.
template <class E, class Fn>
std::vector<logcap::CapturedLine> failure_lines(Fn&& act, const std::string& what, const std::string& label = {}) {
    logcap::startCapture();
    try {
        act();
        ADD_FAILURE() << "no throw " << label;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), what) << label;
    }
    auto lines = logcap::capturedLines();
    logcap::stopCapture();
    return lines;
}

// As failure_lines, and exactly `line` is logged.
template <class E, class Fn>
void expect_failure(Fn&& act, const std::string& what, const std::string& line, const std::string& label = {}) {
    const auto lines = failure_lines<E>(std::forward<Fn>(act), what, label);
    ASSERT_EQ(lines.size(), 1u) << label;
    EXPECT_EQ(lines[0].message, line);
}

// Each id in `ids` is refused as an unknown control; `where` is the head of
// the logged line ("XModule::calc_param_offset: Module Class X").
inline void expect_unknown_controls(const Module& m, const std::vector<std::uint32_t>& ids, module_control_t control,
                                    const std::string& where) {
    for (std::uint32_t id : ids) {
        control.ctrl_id = id;
        expect_failure<std::out_of_range>([&] { m.calc_param_offset(control, 0, 0); }, "No such param!",
                                          where + ", Parameter Type " + std::to_string(id) +
                                              " unknown (or not yet implemented).",
                                          "for " + std::to_string(id));
    }
}

// Writing the block into a prepared DSP changed by `tweak` fails fatally and
// logs exactly `line`; returns the words written before the failure.
inline std::vector<std::uint32_t> fatally_failed_block(const Module& m, std::uint32_t rate, const dsp_tweak& tweak,
                                                       const std::string& line) {
    std::list<dsp_t> dsps{prepared_dsp(m, kModIdx, rate)};
    tweak(dsps.front());
    auto it = dsps.begin();
    expect_failure<std::runtime_error>([&] { m.writeParamV(it, kModIdx, 0, 0); }, kFatal, line);
    return it->paramMemV;
}

// What moduleFactory must give for one class.
struct class_data {
    ModuleClassIdx idx;
    std::string name;
    bool simd;
    ModuleClassIdx sisdIdx;
    ModuleClassIdx simdIdx;
    std::vector<std::pair<std::uint32_t, std::string>> controls;  // relation, name, in id order
    std::size_t templateWords;
    std::vector<std::pair<std::size_t, std::uint64_t>> templateSpots;  // index, word
};

// Controls named `names` whose relation depends on their id only.
inline std::vector<std::pair<std::uint32_t, std::string>> controls_of(
    const std::vector<std::string>& names, const std::function<std::uint32_t(std::uint32_t)>& relation) {
    std::vector<std::pair<std::uint32_t, std::string>> controls;
    for (std::uint32_t i = 0; i < names.size(); ++i) controls.emplace_back(relation(i), names[i]);
    return controls;
}

inline void expect_class_data(const class_data& d) {
    SCOPED_TRACE(d.name);
    auto m = moduleFactory(d.idx);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->modClassIdx, d.idx);
    EXPECT_EQ(m->modClassName, d.name);
    EXPECT_EQ(m->is_simd(), d.simd);
    EXPECT_EQ(m->get_sisd_class_idx(), d.sisdIdx);
    EXPECT_EQ(m->get_simd_class_idx(), d.simdIdx);
    ASSERT_EQ(m->controlV.size(), d.controls.size());
    for (std::uint32_t i = 0; i < d.controls.size(); ++i) {
        EXPECT_EQ(m->controlV[i].ctrl_id, i);
        EXPECT_EQ(m->controlV[i].ctrl_relation, d.controls[i].first) << i;
        EXPECT_EQ(m->controlV[i].ctrl_name, d.controls[i].second);
    }
    ASSERT_EQ(m->progTemplateV.size(), d.templateWords);
    for (const auto& [at, word] : d.templateSpots) EXPECT_EQ(m->progTemplateV[at], word) << "template word " << at;
}

// Tone-bank kinds (Alarm, Chime): the one parameter is the tone-record count.
inline std::shared_ptr<Module> tone_bank(ModuleClassIdx idx, std::uint32_t m, std::uint32_t tones, std::uint32_t n,
                                         bool consecutive) {
    return module_of(idx, n, m, consecutive, 48000, {tones});
}

inline std::uint32_t tone_offset(const Module& m, std::uint32_t ctrlId, std::uint32_t tone, std::uint32_t out) {
    return m.calc_param_offset(m.controlV.at(ctrlId), tone, out);
}

// Without the count every step that needs it fails with the runtime
// library's text and logs nothing; the writer stops after the header words.
inline void expect_missing_tone_count_fails_silently(ModuleClassIdx idx) {
    auto m = moduleFactory(idx);
    m->nrOfOutputs = 1;
    logcap::startCapture();
    try {
        m->calc_param_mem();
        ADD_FAILURE() << "no throw";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid vector subscript");
    }
    for (const auto& control : m->controlV) EXPECT_THROW(m->calc_param_offset(control, 0, 0), std::out_of_range);
    const auto words = throwing_block<std::out_of_range>(*m);
    EXPECT_TRUE(logcap::capturedLines().empty());
    logcap::stopCapture();
    EXPECT_EQ(words, (std::vector<std::uint32_t>{1, 0xC1002}));
}

// A one-output module of `tones` records is refused by calc_param_mem with
// one line starting "<name>Module::calc_param_mem(): Module Class <name>,
// <tones> tone records"; returns the module for further checks.
inline std::shared_ptr<Module> refused_tone_bank(ModuleClassIdx idx, const std::string& name, std::uint32_t tones) {
    auto m = moduleFactory(idx);
    m->nrOfOutputs = 1;
    m->paramsV = {tones};
    const auto lines =
        failure_lines<std::runtime_error>([&] { m->calc_param_mem(); }, kFatal, "for " + std::to_string(tones));
    EXPECT_EQ(lines.size(), 1u);
    const std::string head =
        name + "Module::calc_param_mem(): Module Class " + name + ", " + std::to_string(tones) + " tone records";
    if (!lines.empty()) {
        EXPECT_EQ(lines[0].message.rfind(head, 0), 0u) << lines[0].message;
    }
    return m;
}

}  // namespace lumeko::devices::tavrinocompiler::testing::misc
