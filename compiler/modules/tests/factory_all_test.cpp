// The factory over every kind linked together: each class index 0 to 51 but 40
// yields a module of its own class with its family constants, and each class
// passes the consistency check in the configuration the pipeline would give it.
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <lumeko/common/log/Logger.h>
#include <tavrinocompilerinterface/module_class_idx.h>

#include "consistency.h"
#include "tavrinocompiler/modules/module.h"
#include "tavrinocompiler/modules/module_helpers.h"

namespace tc = lumeko::devices::tavrinocompiler;
namespace tct = lumeko::devices::tavrinocompiler::testing;

namespace {

class FactoryAll : public ::testing::Test {
protected:
    void SetUp() override { lumeko::common::log::initializeLogger(); }
};

ModuleClassIdx idx(std::uint32_t i) { return static_cast<ModuleClassIdx>(i); }

// The class parameter a netlist must give these classes (FIR orders start at 4;
// the SISD delay length is even after the pipeline's rounding).
const std::map<std::uint32_t, std::uint32_t> kClassParam{{4, 1},  {5, 1},  {12, 2}, {13, 2}, {17, 4}, {18, 4},
                                                         {41, 1}, {42, 1}, {45, 1}, {46, 1}, {50, 1}, {51, 1}};
constexpr std::uint32_t kAncIdx = 39;  // its program reads two inputs

TEST_F(FactoryAll, EveryIndexYieldsItsClass) {
    for (std::uint32_t i = 0; i <= tc::MAX_MODULE_CLASS_IDX; ++i) {
        SCOPED_TRACE("class index " + std::to_string(i));
        std::shared_ptr<tc::Module> m;
        try {
            m = tc::moduleFactory(idx(i));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "no creator: " << e.what();
            continue;
        }
        if (i == tc::NO_CLASS_IDX) {
            EXPECT_FALSE(m);
            continue;
        }
        ASSERT_TRUE(m);
        const auto& family = tc::family_of(i);
        EXPECT_EQ(static_cast<std::uint32_t>(m->modClassIdx), i);
        EXPECT_EQ(m->modClassName, family.className);
        EXPECT_EQ(m->is_simd(), family.isSimd);
        EXPECT_EQ(static_cast<std::uint32_t>(m->get_sisd_class_idx()), family.sisdIdx);
        EXPECT_EQ(static_cast<std::uint32_t>(m->get_simd_class_idx()), family.simdIdx);
        EXPECT_FALSE(m->try_odd_split());
        EXPECT_NE(m.get(), tc::moduleFactory(idx(i)).get()) << "each call makes a new object";
    }
    EXPECT_THROW(tc::moduleFactory(idx(tc::MAX_MODULE_CLASS_IDX + 1)), std::out_of_range);
}

TEST_F(FactoryAll, EveryClassPassesTheDefaultConsistencyCase) {
    for (std::uint32_t i = 0; i <= tc::MAX_MODULE_CLASS_IDX; ++i) {
        if (i == tc::NO_CLASS_IDX) continue;
        SCOPED_TRACE("class index " + std::to_string(i));
        std::shared_ptr<tc::Module> probe;
        try {
            probe = tc::moduleFactory(idx(i));
        } catch (const std::exception&) {
            continue;  // reported by EveryIndexYieldsItsClass
        }
        ASSERT_TRUE(probe);
        tct::consistency_case c;
        if (probe->is_simd()) c.inputs = c.outputs = 2;  // the pipeline evens SIMD counts
        if (i == kAncIdx) c.inputs = 2;
        if (const auto p = kClassParam.find(i); p != kClassParam.end()) c.params = {p->second};
        tct::expect_consistent(idx(i), c);
    }
}

}  // namespace
