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

#include <lumeko/common/log/CaptureSink.h>
#include <lumeko/common/log/Logger.h>

#include "consistency.h"
#include "tavrinocompiler/modules/fir.h"

namespace tc = lumeko::devices::tavrinocompiler;
namespace tt = lumeko::devices::tavrinocompiler::testing;
namespace logt = lumeko::common::log::testing;
using Words = std::vector<std::uint32_t>;

namespace {

constexpr std::uint32_t MOD_IDX = 1;
constexpr std::uint32_t ONE = 0x3f800000;
constexpr ModuleClassIdx SISD = ModuleClassIdx::FirSISD;
constexpr ModuleClassIdx SIMD = ModuleClassIdx::FirSIMD;
const tc::module_control_t BYPASS{0, 1, "Bypass"};
const tc::module_control_t COEF{1, 1, "Coef"};

class Fir : public ::testing::Test {
protected:
    void SetUp() override {
        lumeko::common::log::initializeLogger();
        logt::startCapture();
    }
    void TearDown() override { logt::stopCapture(); }

    // n inputs and outputs, order N, weights computed.
    static std::shared_ptr<tc::Module> make(ModuleClassIdx idx, std::uint32_t n, std::uint32_t order,
                                            bool consecutive = true) {
        tt::consistency_case c;
        c.inputs = n;
        c.outputs = n;
        c.params = {order};
        c.inpConsecutive = consecutive;
        return tt::prepared_module(idx, c, 48000);
    }

    static std::shared_ptr<tc::Module> bare(ModuleClassIdx idx, std::uint32_t n, std::vector<std::uint32_t> params) {
        auto m = tc::moduleFactory(idx);
        m->modName = "fir1";
        m->nrOfInputs = n;
        m->nrOfOutputs = n;
        m->paramsV = std::move(params);
        return m;
    }

    // Read addresses 0xC0000 + i, write addresses 0xC1002 + o.
    static Words block(const tc::Module& m, std::uint32_t inpIdx = 0) {
        std::list<tc::dsp_t> dsps{tt::prepared_dsp(m, MOD_IDX, 48000)};
        auto it = dsps.begin();
        m.writeParamV(it, MOD_IDX, inpIdx, 0);
        return it->paramMemV;
    }

    static std::string only_line() {
        const auto lines = logt::capturedLines();
        return lines.size() == 1 ? lines[0].message : std::string("<" + std::to_string(lines.size()) + " lines>");
    }
};

TEST_F(Fir, ClassTablesAndTemplates) {
    struct Case {
        ModuleClassIdx idx;
        const char* name;
        bool simd;
        std::size_t templateWords;
        std::uint64_t firstWord;
    };
    for (const Case& c : {Case{SISD, "FirSISD", false, 17, 0x59be01000000},
                          Case{SIMD, "FirSIMD", true, 21, 0x140200200000}}) {
        auto m = tc::moduleFactory(c.idx);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->modClassName, c.name);
        EXPECT_EQ(m->is_simd(), c.simd);
        EXPECT_EQ(m->get_sisd_class_idx(), SISD);
        EXPECT_EQ(m->get_simd_class_idx(), SIMD);
        ASSERT_EQ(m->controlV.size(), 2u);
        EXPECT_EQ(m->controlV[0].ctrl_id, 0u);
        EXPECT_EQ(m->controlV[0].ctrl_relation, 1u);
        EXPECT_EQ(m->controlV[0].ctrl_name, "Bypass");
        EXPECT_EQ(m->controlV[1].ctrl_id, 1u);
        EXPECT_EQ(m->controlV[1].ctrl_relation, 1u);
        EXPECT_EQ(m->controlV[1].ctrl_name, "Coef");
        ASSERT_EQ(m->progTemplateV.size(), c.templateWords);
        EXPECT_EQ(m->progTemplateV[0], c.firstWord);
        EXPECT_EQ(m->progTemplateV[c.templateWords - 2], c.simd ? 0x0u : 0x53bf84000000u);
        EXPECT_EQ(m->progTemplateV.back(), 0u);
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
    const auto defaults = tt::defaults_by_rate({{0, 1, 1}, {1, 0, 0}});
    for (std::uint32_t order : {4u, 7u, 64u}) {
        for (bool consecutive : {true, false}) {
            for (auto c : tt::channel_grid(false, {order})) {
                c.inpConsecutive = consecutive;
                tt::expect_consistent(SISD, c, defaults);
            }
            for (auto c : tt::channel_grid(true, {order})) {
                c.inpConsecutive = consecutive;
                tt::expect_consistent(SIMD, c, defaults);
            }
        }
    }
}

TEST_F(Fir, SisdBlock) {
    Words expected{2, 0xC0000, 0xC1002, 1};
    for (int ch = 0; ch < 2; ++ch) expected.insert(expected.end(), {0, 0, 0, 0, ONE, 1});
    EXPECT_EQ(block(*make(SISD, 2, 4)), expected);
    expected[1] = 0xC0001;
    expected[2] = 0xC1003;
    EXPECT_EQ(block(*make(SISD, 2, 4), 1), expected);
}

TEST_F(Fir, SimdBlockInterleavesLanes) {
    const Words pair{0, 0, 0, 0, 0, 0, 0, 0, ONE, ONE, 1, 1};
    Words expected{1, 0xC0000, 0xC1002, 1};
    expected.insert(expected.end(), pair.begin(), pair.end());
    EXPECT_EQ(block(*make(SIMD, 2, 4)), expected);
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
        logt::clearCaptured();
        auto m = bare(idx, 2, {});
        try {
            m->calc_param_offset(tc::module_control_t{2, 1, "x"}, 0, 0);
            ADD_FAILURE() << "no throw";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "No such param!");
        }
        EXPECT_EQ(only_line(), m->modClassName + "Module::calc_param_offset(): Module Class " + m->modClassName +
                                   ", Parameter Type 2 unknown (or not yet implemented).");
    }
}

TEST_F(Fir, MissingOrderIsInvalidSubscript) {
    for (auto idx : {SISD, SIMD}) {
        auto m = bare(idx, 2, {});
        SCOPED_TRACE(m->modClassName);
        EXPECT_EQ(m->calc_prog_mem(), m->progTemplateV.size());
        for (auto op : std::vector<std::function<void()>>{
                 [&] { m->calc_cycles(); }, [&] { m->calc_param_mem(); }, [&] { m->calc_modulo_mem(); },
                 [&] { m->calc_param_offset(BYPASS, 0, 0); }, [&] { m->calc_param_offset(COEF, 0, 0); }}) {
            try {
                op();
                ADD_FAILURE() << "no throw";
            } catch (const std::out_of_range& e) {
                EXPECT_STREQ(e.what(), "invalid vector subscript");
            }
        }
        // The writer has appended count and addresses by then.
        std::list<tc::dsp_t> dsps{tt::prepared_dsp(*m, MOD_IDX, 48000)};
        auto it = dsps.begin();
        EXPECT_THROW(m->writeParamV(it, MOD_IDX, 0, 0), std::out_of_range);
        EXPECT_EQ(it->paramMemV.size(), 3u);
    }
}

// Orders whose weights no longer fit 32 bits would wrap to small numbers and
// pass placement: refused with the fatal error.
TEST_F(Fir, OrdersThatWrapWeightsAreRefused) {
    for (const auto& [idx, n, order] : {std::tuple{SISD, 1u, 0xFFFFFFF0u}, std::tuple{SISD, 4u, 0x40000000u},
                                        std::tuple{SIMD, 2u, 0x80000000u}}) {
        logt::clearCaptured();
        auto m = bare(idx, n, {order});
        EXPECT_THROW(m->calc_cycles(), std::runtime_error);
        EXPECT_EQ(only_line(), m->modClassName + "Module::calc_cycles(): Module Class " + m->modClassName +
                                   ", Module fir1, filter order " + std::to_string(order) +
                                   " makes the module too large for the DSP!!!");
        logt::clearCaptured();
        std::list<tc::dsp_t> dsps{tt::prepared_dsp(*m, MOD_IDX, 48000)};
        auto it = dsps.begin();
        EXPECT_THROW(m->writeParamV(it, MOD_IDX, 0, 0), std::runtime_error);
        EXPECT_EQ(it->paramMemV.size(), 3u);
        EXPECT_TRUE(logt::captured("Module::writeParamV(): Module Class "));
    }
    // ModuloMem 2(N + 1) is the largest weight of one SISD channel.
    auto m = bare(SISD, 1, {0x7FFFFFFEu});
    EXPECT_EQ(m->calc_modulo_mem(), 0xFFFFFFFEu);
    m->paramsV = {0x7FFFFFFFu};
    EXPECT_THROW(m->calc_modulo_mem(), std::runtime_error);
}

// A module without the output its block names fails before writing anything
// instead of reading past the DSP's address list.
TEST_F(Fir, MissingOutputIsFatal) {
    for (auto idx : {SISD, SIMD}) {
        auto m = bare(idx, 2, {4});
        m->nrOfOutputs = 0;
        std::list<tc::dsp_t> dsps{tt::prepared_dsp(*m, MOD_IDX, 48000)};
        auto it = dsps.begin();
        EXPECT_THROW(m->writeParamV(it, MOD_IDX, 0, 0), std::runtime_error);
        EXPECT_TRUE(it->paramMemV.empty());
        EXPECT_TRUE(logt::captured("has no write address 0"));
    }
}

}  // namespace
