// The consistency check itself: it must flag a writer whose block is not
// ParamMem words long, an offset outside the block, a wrong default word and
// two control points on one word.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "consistency.h"
#include "tavrinocompiler/modules/module_helpers.h"

namespace tc = lumeko::devices::tavrinocompiler;
namespace tt = lumeko::devices::tavrinocompiler::testing;

namespace {

// Faults a class can have; each fake class below has one.
enum class fault { none, shortBlock, offsetOutside, wrongDefault, sharedWord };

// Class indices far from the real ones, so the fakes never meet the factory's
// real table.
constexpr std::uint32_t FAKE_BASE = 200;

// The block is nrOfInputs + 2 words: the input count, Level's default at offset 1, then one
// channel word per input, where Gain's point for input i sits at 2 + i. Each fault variant breaks
// exactly one of these: it writes one channel word too few, moves input 1 to 2 + 1 + 1, writes 6
// where Level's default is 5, or puts every Gain point on word 2.
template <fault F>
class FakeModule : public tc::Module {
public:
    // fault::none maps to 200 and fault::sharedWord to 204, the same numbers fake() computes.
    static constexpr std::uint32_t class_idx = FAKE_BASE + static_cast<std::uint32_t>(F);
    FakeModule() {
        modClassIdx = static_cast<ModuleClassIdx>(class_idx);
        modClassName = "Fake";
        controlV = tc::make_controls({{0, "Level"}, {1, "Gain"}});
    }
    // ParamMem is nrOfInputs + 2, so two inputs give the 4-word block the failures below name.
    std::uint32_t calc_param_mem() override { return tc::put_weight(*this, tc::WGHT_PARAM_MEM, nrOfInputs + 2); }
    std::uint32_t calc_param_offset(tc::module_control_t c, std::uint32_t inpIdx, std::uint32_t) const override {
        if (c.ctrl_id == 0) return 1;
        if (F == fault::offsetOutside) return 2 + inpIdx + 1;
        if (F == fault::sharedWord) return 2;
        return 2 + inpIdx;
    }
    void writeParamV(std::list<tc::dsp_t>::iterator& it, std::uint32_t, std::uint32_t,
                     std::uint32_t) const override {
        tc::append_word(*it, nrOfInputs);
        tc::append_word(*it, F == fault::wrongDefault ? 6 : 5);
        tc::append_channels(*it, F == fault::shortBlock ? nrOfInputs - 1 : nrOfInputs, 0);
    }
};

// This registers the five fakes during static initialisation, before any test runs.
// expect_consistent builds its modules through moduleFactory from the indices fake() returns.
[[maybe_unused]] const bool registered =
    tc::register_module_classes<FakeModule<fault::none>, FakeModule<fault::shortBlock>,
                                FakeModule<fault::offsetOutside>, FakeModule<fault::wrongDefault>,
                                FakeModule<fault::sharedWord>>();

ModuleClassIdx fake(fault f) { return static_cast<ModuleClassIdx>(FAKE_BASE + static_cast<std::uint32_t>(f)); }

// Two inputs give Gain two points, which sharedWord needs for a collision. One rate keeps each
// failure to a single pass, and distinctOffsets turns the collision check on.
tt::consistency_case two_inputs() {
    tt::consistency_case c;
    c.inputs = 2;
    c.outputs = 2;
    c.rates = {48000};
    c.distinctOffsets = true;
    return c;
}

// The function is static so the returned reference outlives each call. Level expects 5 and Gain
// expects 0 at every rate.
const tt::default_word_fn& defaults() {
    static const tt::default_word_fn fn = tt::defaults_by_rate({{0, 5, 5}, {1, 0, 0}});
    return fn;
}

TEST(ConsistencyCheck, AcceptsASoundClass) { tt::expect_consistent(fake(fault::none), two_inputs(), defaults()); }

// The length check is an ASSERT, so the failure is fatal: 3 words are written against a ParamMem
// of 4.
TEST(ConsistencyCheck, FlagsShortBlock) {
    EXPECT_FATAL_FAILURE(tt::expect_consistent(fake(fault::shortBlock), two_inputs(), defaults()),
                         "block length differs from ParamMem");
}

// Input 1's offset is 4, which equals the block size of 4.
TEST(ConsistencyCheck, FlagsOffsetOutsideBlock) {
    EXPECT_NONFATAL_FAILURE(tt::expect_consistent(fake(fault::offsetOutside), two_inputs(), defaults()),
                            "outside block of 4");
}

// Word 1 holds 6 where 5 is expected.
TEST(ConsistencyCheck, FlagsWrongDefault) {
    EXPECT_NONFATAL_FAILURE(tt::expect_consistent(fake(fault::wrongDefault), two_inputs(), defaults()),
                            "control Level (0, 0) at offset 1");
}

// Both Gain points return offset 2.
TEST(ConsistencyCheck, FlagsSharedWord) {
    EXPECT_NONFATAL_FAILURE(tt::expect_consistent(fake(fault::sharedWord), two_inputs(), defaults()),
                            "shares offset 2");
}

}  // namespace
