// Tests of the Module base class, the per-DSP record, the factory and the
// class-family table.
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <lumeko/common/log/CaptureSink.h>
#include <lumeko/common/log/Logger.h>
#include <tavrinocompilerinterface/module_class_idx.h>

#include "tavrinocompiler/modules/io.h"
#include "tavrinocompiler/modules/module.h"
#include "tavrinocompiler/modules/module_helpers.h"

namespace tc = lumeko::devices::tavrinocompiler;
using tc::Module;

namespace {

// Each test starts with a freshly initialised logger, so a test that terminates logging cannot
// leave the tests after it without one.
class ModuleBase : public ::testing::Test {
protected:
    void SetUp() override { lumeko::common::log::initializeLogger(); }
};

// Casts a raw number to ModuleClassIdx so the loops can probe indices that match no linked class,
// such as 40, 52 or 0xFFFFFFFF.
ModuleClassIdx idx(std::uint32_t i) { return static_cast<ModuleClassIdx>(i); }

// The kinds this test binary links; every other index has no creator here.
const std::set<std::uint32_t> kLinkedClasses{0, 1, 2, 3, 10, 11, 14};

// Pins every field of a default-constructed base Module. The weight and relative-weight vectors
// already hold nine zero entries, one per weight dimension. get_placed_on_dsp reports the same -1
// that placedOnDsp holds.
TEST_F(ModuleBase, FreshModuleHasDocumentedDefaults) {
    Module m;
    EXPECT_TRUE(m.modName.empty());
    EXPECT_EQ(static_cast<std::uint32_t>(m.modClassIdx), 0u);
    EXPECT_TRUE(m.modClassName.empty());
    EXPECT_TRUE(m.paramsV.empty());
    EXPECT_EQ(m.nrOfInputs, 0u);
    EXPECT_EQ(m.nrOfOutputs, 0u);
    EXPECT_EQ(m.ioMask, 0u);
    EXPECT_TRUE(m.inpConsecutive);
    EXPECT_FALSE(m.pruned);
    EXPECT_FALSE(m.knapsackBlocked);
    EXPECT_FALSE(m.oddChannelSplit);
    EXPECT_EQ(m.sampleRate, 48000u);
    EXPECT_EQ(m.hwSettingP, nullptr);
    EXPECT_EQ(m.placedOnDsp, -1);
    EXPECT_EQ(m.get_placed_on_dsp(), -1);
    EXPECT_EQ(m.inpCopyBaseAddr, 0xC1002u);
    EXPECT_EQ(m.weightV, std::vector<std::uint32_t>(9, 0));
    EXPECT_EQ(m.relWeightV, std::vector<float>(9, 0.0f));
    EXPECT_TRUE(m.controlV.empty());
    EXPECT_TRUE(m.progTemplateV.empty());
    EXPECT_TRUE(m.copyPairV.empty());
    EXPECT_TRUE(m.copyProgV.empty());
}

// set_io_mask rebuilds the whole mask from the channel counts, so the 0xFF seed never survives.
// Bit 0 is set when there are inputs and bit 1 when there are outputs: 0 in and 3 out gives 2, 2
// in and 0 out gives 1, and 4 in and 4 out gives 3.
TEST_F(ModuleBase, IoMaskFollowsChannelCounts) {
    struct Row { std::uint32_t in, out, mask; };
    for (const Row r : {Row{0, 3, 2}, Row{2, 0, 1}, Row{0, 0, 0}, Row{4, 4, 3}}) {
        Module m;
        m.ioMask = 0xFF;
        m.nrOfInputs = r.in;
        m.nrOfOutputs = r.out;
        m.set_io_mask();
        EXPECT_EQ(m.ioMask, r.mask) << r.in << " in, " << r.out << " out";
    }
}

// Each calc_* call also stores its result in weightV, replacing all nine seeded 77s. The base
// class costs nothing except patch points, so only slot 6 ends up non-zero. With consecutive
// inputs, patch points equal the output count (2). Once inputs must be copied they become inputs
// plus outputs, 3 + 2 = 5.
TEST_F(ModuleBase, BaseWeightsAreZeroButPatchPoints) {
    Module m;
    m.nrOfInputs = 3;
    m.nrOfOutputs = 2;
    m.weightV.assign(9, 77);
    EXPECT_EQ(m.calc_cycles(), 0u);
    EXPECT_EQ(m.calc_prog_mem(), 0u);
    EXPECT_EQ(m.calc_param_mem(), 0u);
    EXPECT_EQ(m.calc_modulo_mem(), 0u);
    EXPECT_EQ(m.calc_delay_mem(), 0u);
    EXPECT_EQ(m.calc_meter_mem(), 0u);
    EXPECT_EQ(m.calc_patch_points(), 2u);
    EXPECT_EQ(m.calc_algo_inputs(), 0u);
    EXPECT_EQ(m.calc_algo_outputs(), 0u);
    EXPECT_EQ(m.weightV, (std::vector<std::uint32_t>{0, 0, 0, 0, 0, 0, 2, 0, 0}));
    m.inpConsecutive = false;
    EXPECT_EQ(m.calc_patch_points(), 5u);
    EXPECT_EQ(m.weightV[tc::WGHT_PATCH_POINTS], 5u);
}

// set_weight checks the index against the nine slots. Index 8 is stored. Index 9 throws
// std::out_of_range with the text "invalid vector subscript", and weightV is left exactly as it
// was.
TEST_F(ModuleBase, SetWeightChecksIndex) {
    Module m;
    m.set_weight(8, 12);
    EXPECT_EQ(m.weightV[8], 12u);
    try {
        m.set_weight(9, 5);
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid vector subscript");
    }
    EXPECT_EQ(m.weightV, (std::vector<std::uint32_t>{0, 0, 0, 0, 0, 0, 0, 0, 12}));
}

// The base calc_param_offset returns 0 for any control and channel. The base writeParamV appends
// nothing, so the DSP's existing parameter words {1, 2} stay as they were.
TEST_F(ModuleBase, BaseOffsetIsZeroAndWriterAppendsNothing) {
    Module m;
    EXPECT_EQ(m.calc_param_offset({7, 3, "x"}, 5, 9), 0u);
    std::list<tc::dsp_t> dsps(1);
    dsps.front().paramMemV = {1, 2};
    auto it = dsps.begin();
    m.writeParamV(it, 0, 0, 0);
    EXPECT_EQ(dsps.front().paramMemV, (std::vector<std::uint32_t>{1, 2}));
}

// round_up_simd_inputs pads an odd input count of a SIMD class to the next even number, 3 to 4,
// and marks the inputs as not consecutive. An even count, or any SISD class, keeps both the count
// and the flag.
TEST_F(ModuleBase, RoundUpSimdInputs) {
    auto simd = tc::moduleFactory(ModuleClassIdx::GainSIMD);
    simd->nrOfInputs = 3;
    simd->round_up_simd_inputs();
    EXPECT_EQ(simd->nrOfInputs, 4u);
    EXPECT_FALSE(simd->inpConsecutive);

    auto even = tc::moduleFactory(ModuleClassIdx::GainSIMD);
    even->nrOfInputs = 4;
    even->round_up_simd_inputs();
    EXPECT_EQ(even->nrOfInputs, 4u);
    EXPECT_TRUE(even->inpConsecutive);

    auto sisd = tc::moduleFactory(ModuleClassIdx::GainSISD);
    sisd->nrOfInputs = 3;
    sisd->round_up_simd_inputs();
    EXPECT_EQ(sisd->nrOfInputs, 3u);
    EXPECT_TRUE(sisd->inpConsecutive);
}

// init stores name, channel counts, rate, hardware pointer and parameters, and recomputes ioMask
// (2 in and 3 out gives 3). It also resets inpConsecutive to true and oddChannelSplit to false,
// whatever they held before.
TEST_F(ModuleBase, InitStoresEverythingAndResetsFlags) {
    tc::hw_setting_t hw{};
    auto m = tc::moduleFactory(ModuleClassIdx::MixerSISD);
    m->inpConsecutive = false;
    m->oddChannelSplit = true;
    m->init("mix1", 2, 3, 96000, &hw, {7, 8});
    EXPECT_EQ(m->modName, "mix1");
    EXPECT_EQ(m->nrOfInputs, 2u);
    EXPECT_EQ(m->nrOfOutputs, 3u);
    EXPECT_EQ(m->sampleRate, 96000u);
    EXPECT_EQ(m->hwSettingP, &hw);
    EXPECT_EQ(m->paramsV, (std::vector<std::uint32_t>{7, 8}));
    EXPECT_EQ(m->ioMask, 3u);
    EXPECT_TRUE(m->inpConsecutive);
    EXPECT_FALSE(m->oddChannelSplit);
    m->set_instance_name("renamed");
    EXPECT_EQ(m->modName, "renamed");
}

// The Input module rejects these arguments with std::runtime_error, yet every value passed is
// already stored. inpConsecutive stays false, so the stores happen before the check and the flag
// reset would come after it.
TEST_F(ModuleBase, InitThatFailsKeepsStoredValuesAndFlag) {
    tc::hw_setting_t hw{};
    auto m = tc::moduleFactory(ModuleClassIdx::Input);
    m->inpConsecutive = false;
    EXPECT_THROW(m->init("Input", 2, 4, 96000, &hw, {1}), std::runtime_error);
    EXPECT_EQ(m->modName, "Input");
    EXPECT_EQ(m->nrOfInputs, 2u);
    EXPECT_EQ(m->nrOfOutputs, 4u);
    EXPECT_EQ(m->sampleRate, 96000u);
    EXPECT_EQ(m->hwSettingP, &hw);
    EXPECT_EQ(m->paramsV, std::vector<std::uint32_t>{1});
    EXPECT_FALSE(m->inpConsecutive);
}

// log_error passes its text through verbatim, braces included, as exactly one line at level 4.
TEST_F(ModuleBase, LogErrorWritesTextOnCompilerLogger) {
    lumeko::common::log::testing::startCapture();
    Module m;
    m.log_error("X::y(): some {} text");
    const auto lines = lumeko::common::log::testing::capturedLines();
    lumeko::common::log::testing::stopCapture();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "X::y(): some {} text");
    EXPECT_EQ(lines[0].level, 4);  // error
}

// With the logger terminated, log_error still returns normally. A failing module call still
// throws: GainSISD has no control id 5, so calc_param_offset raises std::out_of_range. The logger
// is restored at the end for the tests that follow.
TEST_F(ModuleBase, FailuresStillThrowWhenLoggingIsOff) {
    lumeko::common::log::terminateLogger();
    Module m;
    EXPECT_NO_THROW(m.log_error("nobody listens"));
    auto gain = tc::moduleFactory(ModuleClassIdx::GainSISD);
    EXPECT_THROW(gain->calc_param_offset({5, 0, "?"}, 0, 0), std::out_of_range);
    lumeko::common::log::initializeLogger();
}

// The default DSP record carries nine capacity limits and zeroed per-dimension maxima. Its second
// and third limits, 24575 and 40960, are also the minimum reserved capacities of the still-empty
// program and parameter memories.
TEST_F(ModuleBase, DspRecordDefaults) {
    tc::dsp_t d;
    EXPECT_EQ(d.dspHwSetting.hwVariant, 0u);
    EXPECT_EQ(d.dspHwSetting.sampleRateKHz, 48u);
    EXPECT_EQ(d.dspId, 0u);
    EXPECT_EQ(d.sampleRate, 48000u);
    EXPECT_TRUE(d.forward);
    EXPECT_EQ(d.capacity, (std::vector<std::uint32_t>{8797, 24575, 40960, 24576, 16777216, 512, 4094, 256, 256}));
    EXPECT_EQ(d.maxWeights, std::vector<std::uint32_t>(9, 0));
    EXPECT_EQ(d.maxSel, std::vector<std::uint32_t>(9, 0));
    EXPECT_EQ(d.bestCycles, 0u);
    EXPECT_EQ(d.selection.size(), 0u);
    EXPECT_TRUE(d.algoInConNodeS.empty());
    EXPECT_TRUE(d.modReadAddrVV.empty());
    EXPECT_TRUE(d.modWriteAddrVV.empty());
    EXPECT_TRUE(d.modMeterMemAddrM.empty());
    EXPECT_TRUE(d.modDelayMemAddrM.empty());
    EXPECT_TRUE(d.algoInConNodeAddrM.empty());
    EXPECT_TRUE(d.copyModuleM.empty());
    EXPECT_EQ(d.algoOutUsed + d.patchPointsUsed + d.meterMemUsed + d.delayMemUsed, 0u);
    EXPECT_TRUE(d.progMemV.empty());
    EXPECT_TRUE(d.paramMemV.empty());
    EXPECT_GE(d.progMemV.capacity(), 24575u);
    EXPECT_GE(d.paramMemV.capacity(), 40960u);
}

// Copying a dsp_t copies its containers too. Clearing the set and map, resetting a selection bit
// and changing a nested address in the copy all leave the original unchanged.
TEST_F(ModuleBase, DspRecordCopiesAreIndependent) {
    tc::dsp_t a;
    a.algoInConNodeS = {1, 5};
    a.copyModuleM[3] = {0xC0000, 0xC1002};
    a.selection.resize(4);
    a.selection.set(2);
    a.modReadAddrVV = {{1, 2}};
    tc::dsp_t b = a;
    b.algoInConNodeS.clear();
    b.copyModuleM.clear();
    b.selection.reset(2);
    b.modReadAddrVV[0][0] = 9;
    EXPECT_EQ(a.algoInConNodeS, (std::set<std::uint32_t>{1, 5}));
    EXPECT_EQ(a.copyModuleM.at(3), tc::copy_pair_t(0xC0000, 0xC1002));
    EXPECT_TRUE(a.selection.test(2));
    EXPECT_EQ(a.modReadAddrVV[0][0], 1u);
}

// Each factory call returns a distinct instance held only by the caller (use count 1). It comes
// filled with the GainSISD class data and nine zero weights.
TEST_F(ModuleBase, FactoryMakesGainSisd) {
    auto a = tc::moduleFactory(ModuleClassIdx::GainSISD);
    auto b = tc::moduleFactory(ModuleClassIdx::GainSISD);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(a.use_count(), 1);
    EXPECT_EQ(a->modClassIdx, ModuleClassIdx::GainSISD);
    EXPECT_EQ(a->modClassName, "GainSISD");
    EXPECT_EQ(a->controlV.size(), 2u);
    EXPECT_EQ(a->progTemplateV.size(), 16u);
    EXPECT_EQ(a->weightV, std::vector<std::uint32_t>(9, 0));
}

// Walks indices 0 to 51. Unlinked indices throw the map's key error. Index 40 returns an empty
// pointer instead. Every linked index yields a module whose class data and SISD/SIMD partner
// indices match its family_of row.
TEST_F(ModuleBase, FactoryOverAllIndices) {
    std::uint32_t made = 0;
    std::uint32_t empty = 0;
    for (std::uint32_t i = 0; i <= 51; ++i) {
        SCOPED_TRACE(i);
        // Index 40 does not throw but returns an empty pointer, so it is kept out of the throwing
        // branch.
        if (kLinkedClasses.count(i) == 0 && i != 40) {
            // No creator linked: the same failure as an unknown index.
            try {
                tc::moduleFactory(idx(i));
                ADD_FAILURE() << "no exception";
            } catch (const std::out_of_range& e) {
                EXPECT_STREQ(e.what(), "invalid map<K, T> key");
            }
            continue;
        }
        auto m = tc::moduleFactory(idx(i));
        if (!m) {
            ++empty;
            EXPECT_EQ(i, 40u);
            continue;
        }
        ++made;
        const auto& row = tc::family_of(i);
        EXPECT_EQ(static_cast<std::uint32_t>(m->modClassIdx), i);
        EXPECT_EQ(m->modClassName, row.className);
        EXPECT_EQ(m->is_simd(), row.isSimd);
        EXPECT_EQ(static_cast<std::uint32_t>(m->get_sisd_class_idx()), row.sisdIdx);
        EXPECT_EQ(static_cast<std::uint32_t>(m->get_simd_class_idx()), row.simdIdx);
        m->oddChannelSplit = true;
        EXPECT_FALSE(m->try_odd_split());
        // SIMD classes leave the flag alone; the others clear it.
        EXPECT_EQ(m->oddChannelSplit, row.isSimd);
        // clear_odd_split clears the flag for SIMD and SISD classes alike, unlike try_odd_split.
        m->oddChannelSplit = true;
        m->clear_odd_split();
        EXPECT_FALSE(m->oddChannelSplit);
    }
    // Every linked index produced a module, and index 40 was the only empty result.
    EXPECT_EQ(made, kLinkedClasses.size());
    EXPECT_EQ(empty, 1u);
}

// Indices past 51, up to the largest 32-bit value, fail the same way as unlinked ones.
TEST_F(ModuleBase, FactoryRejectsIndicesPastTheTable) {
    for (std::uint32_t i : {52u, 53u, 1000u, 0xFFFFFFFFu}) {
        try {
            tc::moduleFactory(idx(i));
            ADD_FAILURE() << i << ": no exception";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "invalid map<K, T> key");
        }
    }
}

// A second creator for an index that already has one is ignored. The factory still builds the
// GainSISD class rather than the bare Module the new creator would return.
TEST_F(ModuleBase, RegistrationKeepsTheFirstCreator) {
    tc::register_module_creator(ModuleClassIdx::GainSISD, [] { return std::make_shared<Module>(); });
    EXPECT_EQ(tc::moduleFactory(ModuleClassIdx::GainSISD)->modClassName, "GainSISD");
}

// The family table has 51 rows for indices 0 to 51, with no row for 40. A SIMD row directly
// follows its SISD partner, and their names agree except for the last four characters. A non-SIMD
// row either names itself as its SIMD index or points at the next index, which must then be SIMD.
// There are 22 SIMD rows in all.
TEST_F(ModuleBase, FamilyTableCoversEveryClassOnce) {
    const auto& rows = tc::module_families();
    ASSERT_EQ(rows.size(), 51u);
    std::uint32_t simdCount = 0;
    for (std::uint32_t i = 0; i <= 51; ++i) {
        SCOPED_TRACE(i);
        if (i == 40) {
            EXPECT_THROW(tc::family_of(i), std::out_of_range);
            continue;
        }
        const auto& row = tc::family_of(i);
        EXPECT_EQ(row.classIdx, i);
        // The class-name text agrees with the interface library's name table.
        EXPECT_EQ(std::string(row.className),
                  std::string(lumeko::devices::tavrinocompilerinterface::module_class_name_texts[i]));
        if (row.isSimd) {
            ++simdCount;
            EXPECT_EQ(row.simdIdx, i);
            EXPECT_EQ(row.sisdIdx, i - 1);
            EXPECT_EQ(std::string(tc::family_of(i - 1).className) .substr(0, std::string(row.className).size() - 4),
                      std::string(row.className).substr(0, std::string(row.className).size() - 4));
        } else {
            EXPECT_EQ(row.sisdIdx, i);
            EXPECT_TRUE(row.simdIdx == i || row.simdIdx == i + 1);
            if (row.simdIdx != i) {
                EXPECT_TRUE(tc::family_of(row.simdIdx).isSimd);
            }
        }
    }
    EXPECT_EQ(simdCount, 22u);
    // 52 is one past the last index the table covers.
    EXPECT_THROW(tc::family_of(52), std::out_of_range);
}

}  // namespace
