// Tests of the FIR classes: weights, offsets, parameter blocks, failures and
// the refusal of filter orders whose weights no longer fit 32 bits.
#include <functional>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "signal_kinds_fixture.h"
#include "tavrinocompiler/modules/fir.h"

namespace tc = lumeko::devices::tavrinocompiler;
namespace tt = lumeko::devices::tavrinocompiler::testing;
using namespace lumeko::devices::tavrinocompiler::testing::signal_kinds;

namespace {

constexpr ModuleClassIdx SISD = ModuleClassIdx::FirSISD;
constexpr ModuleClassIdx SIMD = ModuleClassIdx::FirSIMD;
// Bypass is control type 0 and Coef type 1; type 2 is unknown to both classes.
const tc::module_control_t BYPASS{0, 1, "Bypass"};
const tc::module_control_t COEF{1, 1, "Coef"};

class Fir : public KindTest {
protected:
    // n inputs and outputs, order N, weights computed.
    static std::shared_ptr<tc::Module> make(ModuleClassIdx idx, std::uint32_t n, std::uint32_t order,
                                            bool consecutive = true) {
        // Order N is the only class parameter. consecutive=false gives copied inputs, which raise
        // the weights as the Weights cases show.
        return prepared(idx, n, n, {order}, consecutive);
    }

    static std::shared_ptr<tc::Module> bare(ModuleClassIdx idx, std::uint32_t n, Words params) {
        return KindTest::bare(idx, "fir1", n, std::move(params));
    }

    // Writes with the given input index and output index 0, on DSPs prepared for the module.
    static Words block(const tc::Module& m, std::uint32_t inpIdx = 0) { return written(m, dsps_for(m), inpIdx, 0); }
};

TEST_F(Fir, ClassTablesAndTemplates) {
    struct Case {
        ModuleClassIdx idx;
        const char* name;
        bool simd;
        std::size_t templateWords;
        std::uint64_t firstWord;
    };
    // The SIMD template is four words longer, and its second-to-last word is zero where the SISD
    // one is not.
    for (const Case& c : {Case{SISD, "FirSISD", false, 17, 0x59be01000000},
                          Case{SIMD, "FirSIMD", true, 21, 0x140200200000}}) {
        auto m = tc::moduleFactory(c.idx);
        ASSERT_TRUE(expect_class_tables(m, c.name, c.simd, SISD, SIMD, {{0, 1, "Bypass"}, {1, 1, "Coef"}},
                                        c.templateWords));
        EXPECT_EQ(m->progTemplateV[0], c.firstWord);
        EXPECT_EQ(m->progTemplateV[c.templateWords - 2], c.simd ? 0x0u : 0x53bf84000000u);
    }
}

TEST_F(Fir, Weights) {
    struct Case {
        ModuleClassIdx idx;
        std::uint32_t n, order;
        bool consecutive;
        Words weights;  // all nine dimensions
    };
    for (const Case& c : {
             // With n channels and order N, SISD blocks take 4 + n(N+2) words (n=2, N=4 gives 16)
             // and modulo memory 2n(N+1) (20). SIMD counts n/2 lane pairs, giving 16 and 10. The
             // second weight equals the template size, 17 or 21, and the seventh equals n. Copied
             // inputs add 4 to the first two weights and double the seventh.
             Case{SISD, 2, 4, true, {39, 17, 16, 20, 0, 0, 2, 0, 0}},
             Case{SISD, 2, 4, false, {43, 21, 16, 20, 0, 0, 4, 0, 0}},
             Case{SISD, 3, 10, true, {69, 17, 40, 66, 0, 0, 3, 0, 0}},
             Case{SIMD, 2, 4, true, {33, 21, 16, 10, 0, 0, 2, 0, 0}},
             Case{SIMD, 2, 4, false, {37, 25, 16, 10, 0, 0, 4, 0, 0}},
             Case{SIMD, 4, 8, true, {53, 21, 44, 36, 0, 0, 4, 0, 0}},
         }) {
        auto m = make(c.idx, c.n, c.order, c.consecutive);
        SCOPED_TRACE(m->modClassName + " n=" + std::to_string(c.n) + " N=" + std::to_string(c.order) +
                     (c.consecutive ? "" : " copied"));
        EXPECT_EQ(m->weightV, c.weights);
    }
}

TEST_F(Fir, ConsistentOverChannelGridAndOrders) {
    // "Bypass" starts at 1, every coefficient at 0.
    expect_family_consistent(SISD, SIMD, {{4}, {7}, {64}}, tt::defaults_by_rate({{0, 1, 1}, {1, 0, 0}}),
                             {true, false});
}

TEST_F(Fir, SisdBlock) {
    // The four header words are 2, the two addresses and 1, the loop count, which is the order
    // less three. Each channel then takes N+2 = 6 words, with its bypass value 1 last.
    Words expected{2, 0xC0000, 0xC1002, 1};
    for (int ch = 0; ch < 2; ++ch) expected.insert(expected.end(), {0, 0, 0, 0, ONE, 1});
    EXPECT_EQ(block(*make(SISD, 2, 4)), expected);
    // Input index 1 shifts both address words by one.
    expected[1] = 0xC0001;
    expected[2] = 0xC1003;
    EXPECT_EQ(block(*make(SISD, 2, 4), 1), expected);
}

TEST_F(Fir, SimdBlockInterleavesLanes) {
    // Each lane pair interleaves its two channels word by word, ending with both bypass words.
    const Words pair{0, 0, 0, 0, 0, 0, 0, 0, ONE, ONE, 1, 1};
    Words expected{1, 0xC0000, 0xC1002, 1};
    expected.insert(expected.end(), pair.begin(), pair.end());
    EXPECT_EQ(block(*make(SIMD, 2, 4)), expected);
    // Unlike SISD, input index 1 leaves the addresses unchanged.
    EXPECT_EQ(block(*make(SIMD, 2, 4), 1), expected);
    // The loop count is the order less three.
    EXPECT_EQ(block(*make(SIMD, 2, 9))[3], 6u);
}

TEST_F(Fir, Offsets) {
    struct Case {
        ModuleClassIdx idx;
        std::uint32_t n, order;
        Words coef, bypass;  // per input
    };
    // SISD channel i's coefficients start at 4 + (N+2)i, with its bypass N+1 words later, e.g. 4,
    // 14, 24 and 13, 23, 33 for order 8. SIMD lanes alternate, so a pair's coefficients start at 4
    // and 5 and its bypasses sit 10 words later. The next pair starts 12 words on.
    for (const Case& c : {Case{SISD, 2, 4, {4, 10}, {9, 15}}, Case{SIMD, 2, 4, {4, 5}, {14, 15}},
                          Case{SIMD, 4, 4, {4, 5, 16, 17}, {14, 15, 26, 27}},
                          Case{SISD, 3, 8, {4, 14, 24}, {13, 23, 33}}}) {
        auto m = make(c.idx, c.n, c.order);
        Words coef, bypass;
        for (std::uint32_t i = 0; i < c.n; ++i) {
            coef.push_back(m->calc_param_offset(COEF, i, 5));
            bypass.push_back(m->calc_param_offset(BYPASS, i, 5));
        }
        EXPECT_EQ(coef, c.coef) << m->modClassName << " n=" << c.n;
        EXPECT_EQ(bypass, c.bypass) << m->modClassName << " n=" << c.n;
    }
}

TEST_F(Fir, UnknownControlFails) {
    for (auto idx : {SISD, SIMD}) {
        // Control type 2 is neither Bypass nor Coef, and both classes give the same message
        // suffix.
        expect_no_such_param(*bare(idx, 2, {}), tc::module_control_t{2, 1, "x"},
                             ", Parameter Type 2 unknown (or not yet implemented).");
    }
}

TEST_F(Fir, MissingOrderIsInvalidSubscript) {
    for (auto idx : {SISD, SIMD}) {
        auto m = bare(idx, 2, {});
        SCOPED_TRACE(m->modClassName);
        // Program size needs no order, since it is just the template size. Every other calculation
        // indexes the missing order and throws.
        EXPECT_EQ(m->calc_prog_mem(), m->progTemplateV.size());
        for (auto op : std::vector<std::function<void()>>{
                 [&] { m->calc_cycles(); }, [&] { m->calc_param_mem(); }, [&] { m->calc_modulo_mem(); },
                 [&] { m->calc_param_offset(BYPASS, 0, 0); }, [&] { m->calc_param_offset(COEF, 0, 0); }}) {
            expect_invalid_subscript(op);
        }
        // The writer has appended count and addresses by then.
        auto dsps = dsps_for(*m);
        auto it = dsps.begin();
        EXPECT_THROW(m->writeParamV(it, MOD_IDX, 0, 0), std::out_of_range);
        EXPECT_EQ(it->paramMemV.size(), 3u);
    }
}

// Orders whose weights no longer fit 32 bits would wrap to small numbers and
// pass placement: refused with the fatal error.
TEST_F(Fir, OrdersThatWrapWeightsAreRefused) {
    // Each order pushes a weight past 32 bits. For example, four SISD channels at order 2^30 need
    // 2·4·(2^30+1) modulo words, over 2^33.
    for (const auto& [idx, n, order] : {std::tuple{SISD, 1u, 0xFFFFFFF0u}, std::tuple{SISD, 4u, 0x40000000u},
                                        std::tuple{SIMD, 2u, 0x80000000u}}) {
        logt::clearCaptured();
        auto m = bare(idx, n, {order});
        EXPECT_THROW(m->calc_cycles(), std::runtime_error);
        // The refusal is logged as exactly one line naming the module and the order.
        EXPECT_EQ(only_line(), m->modClassName + "Module::calc_cycles(): Module Class " + m->modClassName +
                                   ", Module fir1, filter order " + std::to_string(order) +
                                   " makes the module too large for the DSP!!!");
        logt::clearCaptured();
        auto dsps = dsps_for(*m);
        auto it = dsps.begin();
        EXPECT_THROW(m->writeParamV(it, MOD_IDX, 0, 0), std::runtime_error);
        // The writer also stops after the count and two address words, before the loop count.
        EXPECT_EQ(it->paramMemV.size(), 3u);
        EXPECT_TRUE(logt::captured("Module::writeParamV(): Module Class "));
    }
    // ModuloMem 2(N + 1) is the largest weight of one SISD channel.
    auto m = bare(SISD, 1, {0x7FFFFFFEu});
    // 2·(0x7FFFFFFE+1) is 0xFFFFFFFE, which still fits.
    EXPECT_EQ(m->calc_modulo_mem(), 0xFFFFFFFEu);
    m->paramsV = {0x7FFFFFFFu};
    // 2·(0x7FFFFFFF+1) reaches 2^32, one past the 32-bit range.
    EXPECT_THROW(m->calc_modulo_mem(), std::runtime_error);
}

// A module without the output its block names fails before writing anything
// instead of reading past the DSP's address list.
TEST_F(Fir, MissingOutputIsFatal) {
    for (auto idx : {SISD, SIMD}) {
        auto m = bare(idx, 2, {4});
        // With no outputs, output index 0 has no write address, and the check fails before the
        // first word is written.
        m->nrOfOutputs = 0;
        expect_missing_address_fatal(*m, dsps_for(*m), 0, 0, "has no write address 0");
    }
}

}  // namespace
