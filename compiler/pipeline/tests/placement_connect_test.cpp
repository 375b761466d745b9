// Connections and address allocation: the four allocators and their failure
// lines, addresses of module outputs (algorithm outputs, patch points,
// physical outputs), input copies, copy modules and the hand-over of signals.
#include "placement_test_support.h"

using namespace placement_test;
using lumeko::devices::tavrinocompilerinterface::output_handle;
namespace ovl = tc::ovl;

namespace {

// One allocator under test: the function, a pointer to the usage counter it advances, its capacity
// in words, the base address of its region, and the two log lines expected when it runs out.
struct AllocCase {
    const char* name;
    uint32_t (*alloc)(tc::dsp_t&, uint32_t);
    uint32_t tc::dsp_t::*used;
    uint32_t limit;
    uint32_t base;
    const char* first;
    const char* second;
};

// Combines log capture with parameterization, so each allocator case can check its logged lines.
class Allocators : public logged_test, public ::testing::WithParamInterface<AllocCase> {};

using V = std::vector<uint32_t>;
using Pairs = std::vector<tc::copy_pair_t>;

}  // namespace

// Trace for the algo case: a 2-word request gets 0xC0100, a 3-word request gets 0xC0102, and the
// counter is 5. With the counter set to 255, a 1-word request still gets 0xC01FF and the counter
// reaches 256. The next request throws and leaves the counter at 256.
TEST_P(Allocators, HandOutConsecutiveBlocksThenFailWithTwoLines) {
    const auto& c = GetParam();
    tc::dsp_t d;
    d.dspId = 3;
    EXPECT_EQ(c.alloc(d, 2), c.base);
    EXPECT_EQ(c.alloc(d, 3), c.base + 2);
    EXPECT_EQ(d.*c.used, 5u);
    d.*c.used = c.limit - 1;
    EXPECT_EQ(c.alloc(d, 1), c.base + c.limit - 1);  // the last word still fits
    // try/FAIL is used instead of EXPECT_THROW so the exact exception text can be compared.
    try {
        c.alloc(d, 1);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "FATAL DSP Compiler ERROR, exiting!!!");
    }
    EXPECT_EQ(d.*c.used, c.limit);
    EXPECT_TRUE(logged_exact(c.first)) << c.first;
    EXPECT_TRUE(logged_exact(c.second)) << c.second;
}

// Each case's name field becomes the test name. The expected log lines are compared exactly, so
// their wording differs between allocators just as the allocators produce it.
INSTANTIATE_TEST_SUITE_P(
    Connect, Allocators,
    ::testing::Values(
        AllocCase{"algo", tc::getAlgoOutAddr, &tc::dsp_t::algoOutUsed, 256, 0xC0100,
                  "getAlgoOutAddr: Number of Algorithm Outputs exceeded on DSP Id 3",
                  "getAlgoOutAddr: Available Algorithm Outputs: 256, in use: 256, requested: 1"},
        AllocCase{"patch", tc::getPatchPointAddr, &tc::dsp_t::patchPointsUsed, 4094, 0xC1002,
                  "getPatchPointAddr: Number of Patch Points exceeded on DSP Id 3",
                  "getPatchPointAddr: Available Patch Points: 4094, in use: 4094, requested 1"},
        AllocCase{"meter", tc::getMeterMemAddr, &tc::dsp_t::meterMemUsed, 512, 0xE6000,
                  "getMeterMemAddr: Meter Memory exchausted on DSP Id 3",
                  "getMeterMemAddr: Available Meter Memory: 512, in use: 512, requested 1"},
        AllocCase{"delay", tc::getDelayMemAddr, &tc::dsp_t::delayMemUsed, 16777216, 0x200000,
                  "getDelayMemAddr: Delay Memory exchausted on DSP Id 3",
                  "getDelayMemAddr: Available Delay Memory: 16777216, in use: 16777216, requested 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// 16 plus 0xFFFFFFF8 wraps to 8 in 32 bits, which is far below the limit; the request must still
// throw, so the check cannot depend on that wrapped sum.
TEST(Connect, HugeDelayRequestDoesNotWrapTheCheck) {
    tc::dsp_t d;
    d.delayMemUsed = 16;
    EXPECT_THROW(tc::getDelayMemAddr(d, 0xFFFFFFF8u), std::runtime_error);
}

// The output handle supplies the directory where connect_dsp writes the loader file, and the
// overlay receives the module entries.
class ConnectDsp : public logged_test {
protected:
    world_t w;
    output_handle handle;
    ovl::overlay overlay;

    // Connects the DSP in the world's list whose id matches d.
    void connect(tc::dsp_t& d) {
        tc::connect_dsp(w.dsps, w.dsp_it(d.dspId), w.spModIdxV, w.modulePV, w.conNodeV, overlay, handle);
    }
    // Read addresses of module m on this DSP, one per input port.
    const V& rd(const tc::dsp_t& d, uint32_t m) { return d.modReadAddrVV[m]; }
    // Write addresses of module m on this DSP, one per output port.
    const V& wr(const tc::dsp_t& d, uint32_t m) { return d.modWriteAddrVV[m]; }
    // Reads back the loader file that connect_dsp wrote for DSP id.
    std::vector<std::string> loader(uint32_t id) {
        return read_lines(handle.directory() + "Overlay_DSP_" + std::to_string(id) + ".ldr");
    }
};

// The three outputs feed Output inputs 2, 3 and 4 in ascending order, so m writes straight to the
// physical outputs 0xC0100 + 2 to 0xC0100 + 4. No algorithm output, patch point or copy is used.
TEST_F(ConnectDsp, OutputsFeedingOutputInOrderWriteThePhysicalOutputs) {
    const auto in = w.input();
    const auto m = w.add("m", 3, 1, 3);
    const auto out = w.output();
    w.modulePV[in]->placedOnDsp = 0;
    for (uint32_t k = 0; k < 3; ++k) w.wire(m, k, {{out, 2 + k}});
    w.dsp(0);
    auto& d = w.dsp(5);
    w.select(d, {m, out});
    connect(d);
    EXPECT_EQ(wr(d, m), (V{0xC0102, 0xC0103, 0xC0104}));
    EXPECT_EQ(rd(d, out)[3], 0xC0103u);
    EXPECT_EQ(d.algoOutUsed, 0u);
    EXPECT_EQ(d.patchPointsUsed, 0u);
    EXPECT_TRUE(w.modulePV[out]->copyPairV.empty());
}

// Targets 4, 2, 3 are not ascending, so m writes three consecutive patch points from 0xC1002. The
// Output module then copies each one to its physical address, for example 0xC1002 to 0xC0100 + 4.
TEST_F(ConnectDsp, OutputsFeedingOutputOutOfOrderGoThroughPatchPointsAndCopies) {
    const auto m = w.add("m", 3, 1, 3);
    const auto out = w.output();
    const uint32_t targets[3] = {4, 2, 3};
    for (uint32_t k = 0; k < 3; ++k) w.wire(m, k, {{out, targets[k]}});
    w.dsp(0);
    auto& d = w.dsp(5);
    w.select(d, {m, out});
    connect(d);
    EXPECT_EQ(wr(d, m), (V{0xC1002, 0xC1003, 0xC1004}));
    EXPECT_EQ(w.modulePV[out]->copyPairV, (Pairs{{0xC1002, 0xC0104}, {0xC1003, 0xC0102}, {0xC1004, 0xC0103}}));
    // The copies into the physical outputs stand before the post-amble.
    const auto lines = loader(5);
    ASSERT_GE(lines.size(), 3u + 9u);
    EXPECT_EQ(lines[1], "0x00000008");  // six copy words, post-amble, padding
    // The first program line holds the low bits of the first copy's source, 0xC1002.
    EXPECT_EQ(lines[3], "0x000c1002");
}

TEST_F(ConnectDsp, OnePortOnTwoOutputInputsDoesNotPutTheOtherPortOnAPhysicalOutput) {
    // Port 0 feeds physical outputs 0 and 1, port 1 only a meter: the two
    // Output inputs must both carry port 0's signal.
    const auto m = w.add("m", 3, 1, 2);
    // The meter reads port 1's patch point, 0xC1003. Port 0's patch point, 0xC1002, is copied to
    // both physical outputs 0xC0100 and 0xC0101.
    const auto meter = w.add("meter", 1, 1, 0);
    const auto out = w.output();
    w.wire(m, 0, {{out, 0}, {out, 1}});
    w.wire(m, 1, {{meter, 0}});
    w.dsp(0);
    auto& d = w.dsp(5);
    w.select(d, {m, meter, out});
    connect(d);
    EXPECT_EQ(wr(d, m), (V{0xC1002, 0xC1003}));
    EXPECT_EQ(rd(d, meter), (V{0xC1003}));
    EXPECT_EQ(w.modulePV[out]->copyPairV, (Pairs{{0xC1002, 0xC0100}, {0xC1002, 0xC0101}}));
}

// A signal arrives on DSP 5 at 0xC0007 and feeds Output inputs 0 and 1. A copy module moves it to
// 0xC0100, and the Output module's own copy moves it to 0xC0101. No algorithm output is used.
TEST_F(ConnectDsp, ArrivingSignalOnTwoOutputInputsReachesBoth) {
    const auto src = w.add("src", 2, 0, 1);
    const auto out = w.output();
    const auto a = w.wire(src, 0, {{out, 0}, {out, 1}});
    w.modulePV[src]->placedOnDsp = 0;
    w.dsp(0);
    auto& d = w.dsp(5);
    d.algoInConNodeAddrM[a] = 0xC0007;
    w.select(d, {out});
    connect(d);
    ASSERT_EQ(d.copyModuleM.size(), 1u);
    EXPECT_EQ(d.copyModuleM[a], (tc::copy_pair_t{0xC0007, 0xC0100}));
    EXPECT_EQ(w.modulePV[out]->copyPairV, (Pairs{{0xC0007, 0xC0101}}));
    EXPECT_EQ(d.algoOutUsed, 0u);
    // Program: copy module, the Output module's copy, post-amble (+ no padding).
    const auto lines = loader(5);
    // An empty DSP's file has eleven lines and each copy pair adds three, so two copies give 17.
    // The word count 6 is two words per copy plus the two post-amble words.
    ASSERT_EQ(lines.size(), 3u + 9u + 3u + 2u);
    EXPECT_EQ(lines[1], "0x00000006");
    EXPECT_EQ(lines[3], "0x000c0007");  // read 0xC0007
    EXPECT_EQ(lines[4], "0x01001000");
    EXPECT_EQ(lines[5], "0x1100000c");  // write 0xC0100
    EXPECT_EQ(lines[6], "0x000c0007");
    EXPECT_EQ(lines[7], "0x01011000");
    EXPECT_EQ(lines[8], "0x1100000c");  // write 0xC0101
    // Both copies are counted in the usage figures.
    const float cycles = 4.0f * 100.0f / 8797.0f;
    // Two copies at 2 cycles each give 4 cycles out of 8797. The percentage is computed in float
    // and widened, so exact equality requires the recorded figure to be computed in float too.
    EXPECT_EQ(handle.resource_usage[5][0], static_cast<double>(cycles));
}

// x is pruned, so b is the only live reader. b reads the arriving address 0xC0003 directly and
// writes physical output 0 (0xC0100). No copy module or algorithm output is made for x.
TEST_F(ConnectDsp, ArrivingSignalReadOnDsp5AndByPrunedModuleMakesNoStrayCopy) {
    const auto src = w.add("src", 2, 0, 1);
    const auto b = w.add("b", 3, 1, 1);
    const auto x = w.add("x", 3, 1, 1);
    const auto out = w.output();
    const auto a = w.wire(src, 0, {{b, 0}, {x, 0}});
    w.wire(b, 0, {{out, 0}});
    w.modulePV[src]->placedOnDsp = 0;
    w.modulePV[x]->pruned = true;
    w.dsp(0);
    auto& d = w.dsp(5);
    d.algoInConNodeAddrM[a] = 0xC0003;
    w.select(d, {b, out});
    connect(d);
    EXPECT_TRUE(d.copyModuleM.empty());
    EXPECT_EQ(d.algoOutUsed, 0u);
    EXPECT_EQ(rd(d, b), (V{0xC0003}));
    EXPECT_EQ(wr(d, b), (V{0xC0100}));
}

// later is not selected, so the signal must leave this DSP. It is copied into the next free
// algorithm output: 7 slots are in use, giving 0xC0100 + 7 = 0xC0107. The next DSP then receives
// it at the same offset, 0xC0007, and lists it among its arriving signals.
TEST_F(ConnectDsp, ArrivingSignalStillNeededIsPassedOnToTheNextDsp) {
    const auto src = w.add("src", 2, 0, 1);
    const auto b = w.add("b", 1, 1, 0);
    const auto later = w.add("later", 1, 1, 0);
    const auto a = w.wire(src, 0, {{b, 0}, {later, 0}});
    w.modulePV[src]->placedOnDsp = 0;
    w.dsp(0);
    auto& d = w.dsp(1);
    auto& next = w.dsp(2);
    d.algoInConNodeAddrM[a] = 0xC0004;
    d.algoOutUsed = 7;
    w.select(d, {b});
    connect(d);
    EXPECT_EQ(d.copyModuleM[a], (tc::copy_pair_t{0xC0004, 0xC0107}));
    EXPECT_EQ(next.algoInConNodeAddrM[a], 0xC0007u);
    EXPECT_TRUE(next.algoInConNodeS.count(a));
    EXPECT_EQ(rd(d, b), (V{0xC0004}));
}

// The four-channel Input writes 0xC0000 to 0xC0003, and g reads channel 0. Input port 1 is copied
// to algorithm output 0 (0xC0100), and g's output takes algorithm output 1 (0xC0101). The next DSP
// receives these at 0xC0000 and 0xC0001. The Output module is not selected here, so it gets no
// read addresses.
TEST_F(ConnectDsp, InputModuleOnDsp0FeedsReadersAndHandsOverTheRest) {
    const auto in = w.input(4);
    const auto g = w.add("g", 3, 1, 1);
    const auto out = w.output(4);
    w.wire(in, 0, {{g, 0}});
    const auto a1 = w.wire(in, 1, {{out, 1}});
    const auto a2 = w.wire(g, 0, {{out, 0}});
    auto& d = w.dsp(0);
    auto& next = w.dsp(5);
    w.select(d, {in, g});
    connect(d);
    EXPECT_EQ(wr(d, in), (V{0xC0000, 0xC0001, 0xC0002, 0xC0003}));
    EXPECT_EQ(rd(d, g), (V{0xC0000}));
    EXPECT_EQ(d.copyModuleM[a1], (tc::copy_pair_t{0xC0001, 0xC0100}));
    EXPECT_EQ(wr(d, g), (V{0xC0101}));
    EXPECT_EQ(next.algoInConNodeAddrM, (std::map<uint32_t, uint32_t>{{a1, 0xC0000}, {a2, 0xC0001}}));
    EXPECT_EQ(next.algoInConNodeS, (std::set<uint32_t>{a1, a2}));
    EXPECT_TRUE(rd(d, out).empty());
}

// m's inputs are not consecutive, so it reads a copied block of four words. The block is allocated
// before the feeders' outputs: it takes 0xC1002 to 0xC1005, s1 then takes 0xC1006 and 0xC1007, and
// s2 takes 0xC1008. Unwired input 2 is filled from 0xC1000, the address unconnected inputs read.
TEST_F(ConnectDsp, NonConsecutiveInputsReadACopiedBlock) {
    const auto s1 = w.add("s1", 2, 0, 2);
    const auto s2 = w.add("s2", 2, 0, 1);
    const auto m = w.add("m", 1, 4, 0);
    w.modulePV[m]->inpConsecutive = false;
    w.wire(s1, 0, {{m, 0}});
    w.wire(s2, 0, {{m, 1}});
    w.wire(s1, 1, {{m, 3}});
    w.dsp(0);
    auto& d = w.dsp(1);
    w.dsp(5);
    w.select(d, {s1, s2, m});
    connect(d);
    EXPECT_EQ(w.modulePV[m]->inpCopyBaseAddr, 0xC1002u);
    EXPECT_EQ(rd(d, m), (V{0xC1002, 0xC1003, 0xC1004, 0xC1005}));
    EXPECT_EQ(wr(d, s1), (V{0xC1006, 0xC1007}));
    EXPECT_EQ(wr(d, s2), (V{0xC1008}));
    EXPECT_EQ(w.modulePV[m]->copyPairV,
              (Pairs{{0xC1006, 0xC1002}, {0xC1008, 0xC1003}, {0xC1000, 0xC1004}, {0xC1007, 0xC1005}}));
}

// Only router input 1 is wired, so inputs 0 and 2 read 0xC1000. Weight slot 5 gives meter words:
// the router gets 2 from 0xE6000 and the meter gets 3 from 0xE6002, 5 in all. Weight slot 4 gives
// the router's 100 delay words from 0x200000.
TEST_F(ConnectDsp, RouterUnconnectedInputsReadTheDefaultAddressMetersAndDelaysGetMemory) {
    const auto s = w.add("s", 2, 0, 1);
    const auto r = w.add("r", 1, 3, 0, {0, 0, 0, 0, 100, 2, 0, 0, 0});
    w.modulePV[r]->modClassIdx = ModuleClassIdx::RouterSISD;
    const auto mtr = w.add("mtr", 1, 1, 0, {0, 0, 0, 0, 0, 3, 0, 0, 0});
    w.wire(s, 0, {{r, 1}, {mtr, 0}});
    w.dsp(0);
    auto& d = w.dsp(1);
    w.dsp(5);
    w.select(d, {s, r, mtr});
    connect(d);
    EXPECT_EQ(rd(d, r), (V{0xC1000, 0xC1002, 0xC1000}));
    EXPECT_EQ(d.modMeterMemAddrM, (std::map<uint32_t, uint32_t>{{r, 0xE6000}, {mtr, 0xE6002}}));
    EXPECT_EQ(d.meterMemUsed, 5u);
    EXPECT_EQ(d.modDelayMemAddrM, (std::map<uint32_t, uint32_t>{{r, 0x200000}}));
    EXPECT_EQ(d.delayMemUsed, 100u);
}

// m's only output has no destination, so there is no input port to start from. The write address
// is pre-sized with a placeholder, and the call throws after logging.
TEST_F(ConnectDsp, PopulateWithoutOutputDestinationFails) {
    const auto m = w.add("m", 3, 1, 1);
    w.wire(m, 0, {});
    auto& d = w.dsp(5);
    d.modWriteAddrVV.resize(1, V(1, 0xDEAD));
    EXPECT_THROW(tc::populate_Output_Addresses_Consec_Ascending(m, d, w.modulePV, w.conNodeV), std::runtime_error);
    EXPECT_TRUE(logged_exact(
        "populate_Output_Addresses_Consec_Ascending() line 621 ERROR: startInpPort was not initialized, exiting!!!"));
}

// One copy module adds 2 to the first two figures. The figures are 1002/8797, 502/24575 and
// 4096/16777216, each times 100 in float. A second call appends another triple, so six values
// result and the second triple equals the first.
TEST_F(ConnectDsp, UsageFiguresAppendThreeSinglePrecisionPercentages) {
    tc::dsp_t d;
    d.dspId = 2;
    d.maxSel = {1000, 500, 0, 0, 4096, 0, 0, 0, 0};
    d.copyModuleM[1] = {0, 0};
    tc::record_usage(d, handle);
    tc::record_usage(d, handle);
    const auto& v = handle.resource_usage[2];
    ASSERT_EQ(v.size(), 6u);
    EXPECT_EQ(v[0], static_cast<double>(1002.0f * 100.0f / 8797.0f));
    EXPECT_EQ(v[1], static_cast<double>(502.0f * 100.0f / 24575.0f));
    EXPECT_EQ(v[2], static_cast<double>(4096.0f * 100.0f / 16777216.0f));
    EXPECT_EQ(v[3], v[0]);
}
