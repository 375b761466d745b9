// Control addresses, program and parameter memory images and the loader file
// (line format, word packing, limits, file names).
#include <cstdio>
#include <filesystem>

#include "placement_test_support.h"

using namespace placement_test;
using lumeko::devices::tavrinocompilerinterface::output_handle;
namespace ovl = tc::ovl;

namespace {

// A module whose parameter block is "words" long and whose control offsets
// follow the Gain layout: control 0 at 3, control 1 at 4 + first index + 16 x second.
class TestModule : public Module {
public:
    // Length of the parameter block; calc_param_mem reports it unchanged.
    uint32_t words = 0;
    uint32_t calc_param_mem() override { return words; }
    // Control 9 throws out_of_range, which the Failures test relies on. For example, i = 1 and j =
    // 1 give offset 4 + 1 + 16 = 21.
    uint32_t calc_param_offset(tc::module_control_t c, uint32_t i, uint32_t j) const override {
        if (c.ctrl_id == 9) throw std::out_of_range("No such param!");
        return c.ctrl_id == 0 ? 3 : 4 + i + 16 * j;
    }
    // Word k of module modIdx is modIdx * 0x100 + k, so each module's block is recognizable:
    // module 1's two words are 0x100 and 0x101.
    void writeParamV(std::list<tc::dsp_t>::iterator& d, uint32_t modIdx, uint32_t, uint32_t) const override {
        for (uint32_t k = 0; k < words; ++k) d->paramMemV.push_back(modIdx * 0x100 + k);
    }
};

// A control flattened to its id, address and three relation fields; the defaulted == compares all
// five.
struct ctrl_rec {
    uint32_t id, addr, rel, r1, r2;
    bool operator==(const ctrl_rec&) const = default;
};
// Lets gtest print records in failure messages, with the address in hex.
std::ostream& operator<<(std::ostream& os, const ctrl_rec& c) {
    return os << "{" << c.id << ", 0x" << std::hex << c.addr << std::dec << ", " << c.rel << ", " << c.r1 << ", "
              << c.r2 << "}";
}

// Expected value of a relation field that the code leaves unset.
constexpr uint32_t NONE = 0xFFFFFFFF;

// One candidate, mod at position 0, plus an overlay entry. The entry collects controls across
// calls, so tests make a fresh entry before any later run that adds records.
class ControlAddresses : public logged_test {
protected:
    tc::dsp_t d;
    std::shared_ptr<TestModule> mod = std::make_shared<TestModule>();
    tc::cand_vec_t cands{{mod, 0}};
    std::shared_ptr<ovl::module> entry =
        std::make_shared<ovl::module>(ModuleClassIdx::GainSISD, ovl::placement_dsp0, "m");

    // Sets two controls, a fade with relation 0 and control 1 with the given relation, then
    // evaluates only control index 1. The fade's record therefore never appears in the result.
    std::vector<ctrl_rec> run(ModuleClassIdx cls, uint32_t relation, uint32_t I, uint32_t O, uint32_t o,
                              std::vector<uint32_t> params = {}) {
        mod->modClassIdx = cls;
        mod->paramsV = params;
        mod->controlV = {{0, 0, "Fade"}, {1, relation, "X"}};
        tc::calculate_param_mem_addrs(d, I, 0, O, 0, 1, 0, o, cands, entry);
        std::vector<ctrl_rec> out;
        for (const auto& c : entry->get_controls())
            out.push_back({c.ctrl_id, c.ctrl_address, c.ctrl_relation, c.ctrl_relation_1, c.ctrl_relation_2});
        return out;
    }
};

using Recs = std::vector<ctrl_rec>;

}  // namespace

// The two calls evaluate control 0 and then control 1 at offset 0x40. The fade lands at 0xB4000 +
// 0x40 + 3 = 0xB4043. The two per-input gains land at 4 + i, that is 0xB4044 and 0xB4045, with the
// input index in relation_1.
TEST_F(ControlAddresses, GainFadeAndPerInputGain) {
    mod->controlV = {{0, 0, "Fade"}, {1, 1, "Gain"}};
    tc::calculate_param_mem_addrs(d, 2, 0, 2, 0, 0, 0, 0x40, cands, entry);
    tc::calculate_param_mem_addrs(d, 2, 0, 2, 0, 1, 0, 0x40, cands, entry);
    std::vector<ctrl_rec> got;
    for (const auto& c : entry->get_controls())
        got.push_back({c.ctrl_id, c.ctrl_address, c.ctrl_relation, c.ctrl_relation_1, c.ctrl_relation_2});
    EXPECT_EQ(got, (Recs{{0, 0xB4043, 0, NONE, NONE}, {1, 0xB4044, 1, 0, NONE}, {1, 0xB4045, 1, 1, NONE}}));
}

// For the biquad class, the class parameter 5 is carried in relation_2. The FIR class has no
// parameter to read, so out_of_range escapes.
TEST_F(ControlAddresses, PerInputOfLengthClassesCarriesTheClassParameter) {
    EXPECT_EQ(run(ModuleClassIdx::BiquadSISD, 1, 2, 2, 0, {5}),
              (Recs{{1, 0xB4004, 1, 0, 5}, {1, 0xB4005, 1, 1, 5}}));
    EXPECT_THROW(run(ModuleClassIdx::FirSIMD, 1, 2, 2, 0, {}), std::out_of_range);
}

// Relation 2 on the mixer gives one address per output at 4 + 16j. With 2 bands, the DEQ adds the
// band: 4 + band + 16 * output. Relation 3 gives input/output pairs at 4 + i + 16j, with the input
// index changing fastest.
TEST_F(ControlAddresses, PerOutputPerPairAndBands) {
    EXPECT_EQ(run(ModuleClassIdx::MixerSISD, 2, 1, 2, 0), (Recs{{1, 0xB4004, 2, 0, NONE}, {1, 0xB4014, 2, 1, NONE}}));
    entry = std::make_shared<ovl::module>(ModuleClassIdx::DEQSISD, ovl::placement_dsp0, "m");
    EXPECT_EQ(run(ModuleClassIdx::DEQSISD, 2, 1, 2, 0, {2}),
              (Recs{{1, 0xB4004, 2, 0, 0}, {1, 0xB4005, 2, 0, 1}, {1, 0xB4014, 2, 1, 0}, {1, 0xB4015, 2, 1, 1}}));
    entry = std::make_shared<ovl::module>(ModuleClassIdx::MixerSISD, ovl::placement_dsp0, "m");
    EXPECT_EQ(run(ModuleClassIdx::MixerSISD, 3, 2, 2, 0),
              (Recs{{1, 0xB4004, 3, 0, 0}, {1, 0xB4005, 3, 1, 0}, {1, 0xB4014, 3, 0, 1}, {1, 0xB4015, 3, 1, 1}}));
}

// Relation 8 gives nothing for a gain. For a chime with parameter 2 it gives two records, at
// offsets 4 and 5.
TEST_F(ControlAddresses, ToneControlsOnlyForAlarmAndChime) {
    EXPECT_TRUE(run(ModuleClassIdx::GainSISD, 8, 1, 1, 0, {3}).empty());
    EXPECT_EQ(run(ModuleClassIdx::ChimeSISD, 8, 0, 1, 0, {2}), (Recs{{1, 0xB4004, 8, 0, 0}, {1, 0xB4005, 8, 0, 1}}));
}

// Relation 4 returns the module's read addresses as they are. Relation 5 gives one meter address
// per input from the module's meter base. Relation 7 gives the base once, even with two inputs.
// Relation 6 gives one address per output.
TEST_F(ControlAddresses, InputAddressesAndMeters) {
    d.modReadAddrVV = {{0xC1010, 0xC0003}};
    EXPECT_EQ(run(ModuleClassIdx::MeterPeakSISD, 4, 2, 0, 0), (Recs{{1, 0xC1010, 4, 0, NONE}, {1, 0xC0003, 4, 1, NONE}}));
    d.modMeterMemAddrM[0] = 0xE6010;
    entry = std::make_shared<ovl::module>(ModuleClassIdx::MeterPeakSISD, ovl::placement_dsp0, "m");
    EXPECT_EQ(run(ModuleClassIdx::MeterPeakSISD, 5, 2, 0, 0), (Recs{{1, 0xE6010, 5, 0, NONE}, {1, 0xE6011, 5, 1, NONE}}));
    entry = std::make_shared<ovl::module>(ModuleClassIdx::MeterPeakSISD, ovl::placement_dsp0, "m");
    EXPECT_EQ(run(ModuleClassIdx::GainSISD, 7, 2, 2, 0), (Recs{{1, 0xE6010, 7, 0, NONE}}));
    entry = std::make_shared<ovl::module>(ModuleClassIdx::MeterPeakSISD, ovl::placement_dsp0, "m");
    EXPECT_EQ(run(ModuleClassIdx::GainSISD, 6, 0, 2, 0), (Recs{{1, 0xE6010, 6, 0, NONE}, {1, 0xE6011, 6, 1, NONE}}));
}

// The SIMD layout interleaves outputs 0 and 1 at stride 2 over 0xE6010 to 0xE6015, and output 2
// follows from 0xE6016 at stride 2. The SISD layout is plain consecutive words.
TEST_F(ControlAddresses, DeqMeterLayouts) {
    d.modMeterMemAddrM[0] = 0xE6010;
    std::vector<uint32_t> simd;
    for (const auto& c : run(ModuleClassIdx::DEQSIMD, 6, 0, 3, 0, {3})) simd.push_back(c.addr);
    EXPECT_EQ(simd, (std::vector<uint32_t>{0xE6010, 0xE6012, 0xE6014, 0xE6011, 0xE6013, 0xE6015, 0xE6016, 0xE6018,
                                           0xE601A}));
    entry = std::make_shared<ovl::module>(ModuleClassIdx::DEQSISD, ovl::placement_dsp0, "m");
    std::vector<uint32_t> sisd;
    for (const auto& c : run(ModuleClassIdx::DEQSISD, 6, 0, 2, 0, {3})) sisd.push_back(c.addr);
    EXPECT_EQ(sisd, (std::vector<uint32_t>{0xE6010, 0xE6011, 0xE6012, 0xE6013, 0xE6014, 0xE6015}));
}

// With no meter base recorded, relations 5, 6 and 7 all throw the same two-line message and log
// the same line. Relation 9 reaches the default case. A control whose offset lookup throws passes
// out_of_range through unchanged.
TEST_F(ControlAddresses, Failures) {
    d.modMeterMemAddrM.clear();
    for (uint32_t rel : {5u, 6u, 7u}) {
        try {
            run(ModuleClassIdx::GainSISD, rel, 1, 1, 0);
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "modMeterMemAddrM empty!!!\nFATAL DSP Compiler ERROR, exiting!!!");
        }
    }
    EXPECT_TRUE(logged_exact("calculate_param_mem_addrs: MODCLASS_METER_PEAK_SISD, Module Idx 0 modMeterMemAddrM empty!!!"));
    try {
        run(ModuleClassIdx::GainSISD, 9, 1, 1, 0);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unexpected DSP Compiler ERROR, exiting!!!");
    }
    EXPECT_TRUE(logged_exact("calculate_param_mem_addrs() line 312: switch ends in default, should not happen"));
    mod->controlV = {{9, 0, "bad"}};
    EXPECT_THROW(tc::calculate_param_mem_addrs(d, 1, 0, 1, 0, 0, 0, 0, cands, entry), std::out_of_range);
}

// One default DSP. Modules and candidates grow together, so each candidate's position equals its
// module index.
class MemoryImages : public logged_test {
protected:
    tc::dsp_list_t dsps{tc::dsp_t{}};
    tc::module_vec_t mods;
    tc::cand_vec_t cands;
    ovl::overlay overlay;

    // Weight slot 2 is set to the parameter word count; the single fade control sits at offset 3
    // of the block.
    std::shared_ptr<TestModule> add(const std::string& name, uint32_t words, std::vector<uint64_t> prog) {
        auto m = std::make_shared<TestModule>();
        m->modName = name;
        m->modClassIdx = ModuleClassIdx::GainSISD;
        m->ioMask = 3;
        m->words = words;
        m->weightV = {1, 2, words, 0, 0, 0, 0, 0, 0};
        m->progTemplateV = std::move(prog);
        m->controlV = {{0, 0, "Fade"}};
        cands.push_back({m, static_cast<uint32_t>(mods.size())});
        mods.push_back(m);
        return m;
    }
    // Sets every bit, so all candidates are stored in the order they were added.
    void select_all() {
        dsps.front().selection.resize(cands.size());
        dsps.front().selection.set();
    }
};

// Each copy pair becomes two program words placed before its module's template, for example
// {0xC1010, 0xC1002} becomes 0x1000000C1010 and 0x1100000C1002. a's five parameter words come
// first, so b's fade is at 0xB4000 + 5 + 3. The Input module adds program words but no parameter
// words.
TEST_F(MemoryImages, ModulesInSelectionOrderWithCopiesOffsetsAndOverlay) {
    auto a = add("a", 5, {0xAAAA});
    auto b = add("b", 2, {0xBBBB, 0xBBBC});
    b->inpConsecutive = false;
    b->nrOfInputs = 2;
    b->copyPairV = {{0xC1010, 0xC1002}, {0xC1011, 0xC1003}};
    auto io = add("Input", 0, {0x1111});
    io->ioMask = 0x0E;
    select_all();
    tc::store_modules_prog_param_mem(dsps.begin(), cands, mods, overlay);
    EXPECT_EQ(dsps.front().progMemV, (std::vector<uint64_t>{0xAAAA, 0x1000000C1010, 0x1100000C1002, 0x1000000C1011,
                                                            0x1100000C1003, 0xBBBB, 0xBBBC, 0x1111}));
    EXPECT_EQ(dsps.front().paramMemV, (std::vector<uint32_t>{0, 1, 2, 3, 4, 0x100, 0x101}));
    ASSERT_EQ(overlay.get_module_count(), 2u);  // the physical Input module has no entry
    auto eb = overlay.get_module("b");
    ASSERT_TRUE(eb);
    EXPECT_EQ(eb->get_controls().at(0).ctrl_address, 0xB4000u + 5 + 3);
    EXPECT_EQ(eb->get_weights(), (std::vector<uint32_t>{1, 2, 2, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(eb->get_dsp_placement(), ovl::placement_dsp0);
}

// The later module wins: its fade is at 0xB4000 + 1 (the first module's block) + 3 = 0xB4004.
TEST_F(MemoryImages, SameInstanceNameKeepsTheLaterEntry) {
    add("same", 1, {});
    add("same", 4, {});
    select_all();
    tc::store_modules_prog_param_mem(dsps.begin(), cands, mods, overlay);
    ASSERT_EQ(overlay.get_module_count(), 1u);
    EXPECT_EQ(overlay.get_module("same")->get_controls().at(0).ctrl_address, 0xB4004u);
}

// Id 6 has no platform mapping, so the call throws before any program word is stored.
TEST_F(MemoryImages, UnknownDspIdFails) {
    add("a", 1, {0x1});
    select_all();
    dsps.front().dspId = 6;
    EXPECT_THROW(tc::store_modules_prog_param_mem(dsps.begin(), cands, mods, overlay), std::runtime_error);
    EXPECT_TRUE(logged_exact("store_modules_prog_param_mem line 327: can't map dspIt->dspId to platform dsp_id"));
    EXPECT_TRUE(dsps.front().progMemV.empty());
}

// Each call replaces entry "a". The enum values do not follow the DSP numbers, as the casts of
// dsp4 and dsp5 show.
TEST_F(MemoryImages, PlacementValuesOfTheDspIds) {
    const ovl::dsp_placement expected[6] = {ovl::placement_dsp0, ovl::placement_dsp1, ovl::placement_dsp2,
                                            ovl::placement_dsp3, ovl::placement_dsp4, ovl::placement_dsp5};
    add("a", 0, {});
    select_all();
    for (uint32_t id = 0; id < 6; ++id) {
        dsps.front().dspId = id;
        tc::store_modules_prog_param_mem(dsps.begin(), cands, mods, overlay);
        EXPECT_EQ(overlay.get_module("a")->get_dsp_placement(), expected[id]);
    }
    EXPECT_EQ(static_cast<int>(ovl::placement_dsp4), 2);
    EXPECT_EQ(static_cast<int>(ovl::placement_dsp5), 4);
}

class LoaderFile : public logged_test {
protected:
    output_handle handle;
    ovl::overlay overlay;
    tc::dsp_list_t dsps{tc::dsp_t{}};
    tc::module_vec_t mods;
    tc::cand_vec_t cands;

    // Sets the id, writes the loader through the handle and returns the file's lines.
    std::vector<std::string> write(uint32_t id) {
        dsps.front().dspId = id;
        tc::write_loader_file(dsps.begin(), cands, mods, overlay, handle);
        return read_lines(handle.directory() + "Overlay_DSP_" + std::to_string(id) + ".ldr");
    }
};

// Each line is "0x", eight hex digits and a newline, 11 characters, so eleven lines make 121
// bytes.
TEST_F(LoaderFile, EmptyDspGivesElevenLines) {
    EXPECT_EQ(write(3), (std::vector<std::string>{"0x00000005", "0x00000002", "0x0008e000", "0x00000000",
                                                  "0x00000a3e", "0x00000000", "0x00000004", "0x00000000",
                                                  "0x000b4000", "0x00000000", "0x00000000"}));
    EXPECT_EQ(read_text(handle.directory() + "Overlay_DSP_3.ldr").size(), 11u * 11u);
}

// Copy pairs are written before the program, three lines per pair, which raises the word count
// from 2 to 4. Parameter words are written in lowercase hex.
TEST_F(LoaderFile, CopyModulesComeFirstAndPackThreeLinesPerPair) {
    dsps.front().copyModuleM[4] = {0xC1010, 0xC1002};
    dsps.front().paramMemV = {0xDEADBEEF, 7};
    const auto lines = write(5);
    EXPECT_EQ(lines, (std::vector<std::string>{"0x00000005", "0x00000004", "0x0008e000", "0x000c1010", "0x10021000",
                                               "0x1100000c", "0x00000000", "0x00000a3e", "0x00000000", "0x00000004",
                                               "0x00000002", "0x000b4000", "0xdeadbeef", "0x00000007", "0x00000000",
                                               "0x00000000"}));
}

TEST_F(LoaderFile, PackingExample) {
    dsps.front().progMemV = {0x0123456789AB, 0xFFFFCDEF01234567};  // bits above 47 are dropped
    const auto lines = write(1);
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[3], "0x456789ab");
    EXPECT_EQ(lines[4], "0x45670123");
    EXPECT_EQ(lines[5], "0xcdef0123");
}

TEST_F(LoaderFile, ProgramLimit) {
    dsps.front().progMemV.assign(24573, 1);
    EXPECT_EQ(write(0)[1], "0x00005ffe");  // 24573 + post-amble = 24574

    dsps.front().progMemV.assign(24574, 1);
    // The file is removed first, so the exists check shows that a failing program limit leaves no
    // file behind.
    std::remove((handle.directory() + "Overlay_DSP_2.ldr").c_str());
    EXPECT_THROW(write(2), std::runtime_error);
    EXPECT_TRUE(logged_exact("store_progMem_postamble: Program Memory Size 24576  exceeded PROG_MEM_SIZE = 24575"));
    EXPECT_FALSE(std::filesystem::exists(handle.directory() + "Overlay_DSP_2.ldr"));
}

TEST_F(LoaderFile, ParameterLimit) {
    dsps.front().paramMemV.assign(40960, 9);
    // The eleven lines of an empty file plus one line per parameter word.
    EXPECT_EQ(write(0).size(), 3u + 3u + 3u + 40960u + 2u);

    dsps.front().progMemV.clear();
    dsps.front().paramMemV.assign(40961, 9);
    try {
        write(1);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "FATAL DSP Compiler ERROR, exiting!!!");
    }
    EXPECT_TRUE(logged_exact("write_paramMem: Parameter Memory Size 40961 exceeded PARAM_MEM_SIZE = 40960"));
    // The parameter limit fails after the header lines are already written. The file therefore
    // ends at the parameter address, with the count 0xa001 (40961) before it.
    const auto lines = read_lines(handle.directory() + "Overlay_DSP_1.ldr");
    EXPECT_EQ(lines, (std::vector<std::string>{"0x00000005", "0x00000002", "0x0008e000", "0x00000000", "0x00000a3e",
                                               "0x00000000", "0x00000004", "0x0000a001", "0x000b4000"}));
}

TEST_F(LoaderFile, LongDirectoryKeepsTheWholeName) {
    // Paths beyond 127 characters must not be cut: each DSP keeps its own file.
    std::string dir = handle.directory();
    while (dir.size() < 200) dir += "long_directory_name_";
    dir += "/";
    std::filesystem::create_directories(dir);
    tc::dsp_t d;
    d.progMemV = {0, 0};
    for (uint32_t id : {0u, 5u}) {
        d.dspId = id;
        d.paramMemV = {id};
        // Writes directly to the computed path, bypassing the handle, so only the name built by
        // loader_file_path is exercised.
        tc::write_loader_text(d, tc::loader_file_path(dir, id));
    }
    EXPECT_EQ(tc::loader_file_path(dir, 5), dir + "Overlay_DSP_5.ldr");
    EXPECT_EQ(read_lines(dir + "Overlay_DSP_0.ldr").at(9), "0x00000000");
    EXPECT_EQ(read_lines(dir + "Overlay_DSP_5.ldr").at(9), "0x00000005");
}

// The missing subdirectory makes the open fail; the message with the path and the system error
// text goes to standard error before the throw.
TEST_F(LoaderFile, UnopenablePathFailsWithTheMessageOnStandardError) {
    tc::dsp_t d;
    d.progMemV = {0, 0};
    const std::string path = handle.directory() + "missing/Overlay_DSP_0.ldr";
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(tc::write_loader_text(d, path), std::runtime_error);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Can't write to file " + path + ", error: "), std::string::npos) << err;
    EXPECT_NE(err.find("No such file or directory\n"), std::string::npos) << err;
}
