// Overlay model: controls, modules and the shared, name-ordered module map.
#include "tavrinocompilerinterface/dsp_overlay.h"

#include <gtest/gtest.h>

namespace ci = lumeko::devices::tavrinocompilerinterface;
namespace ov = ci::dsp_overlay;

// The unplaced form takes a name, id and relation and leaves the address and both relation indices
// at the sentinels null_addr and no_rel. The placed form takes id, address, relation and both
// indices, and has no name.
TEST(OverlayControl, UnplacedAndPlacedForms) {
    const ov::control unplaced("Gain", 3, ov::per_input);
    EXPECT_FALSE(unplaced.is_placed());
    EXPECT_EQ(unplaced.ctrl_name, "Gain");
    EXPECT_EQ(unplaced.ctrl_address, ov::control::null_addr);
    EXPECT_EQ(unplaced.ctrl_relation_1, ov::control::no_rel);
    EXPECT_EQ(unplaced.ctrl_relation_2, ov::control::no_rel);

    const ov::control placed(3, 0xB4010, ov::per_input_output, 1, 2);
    EXPECT_TRUE(placed.is_placed());
    EXPECT_TRUE(placed.ctrl_name.empty());
    EXPECT_EQ(placed.ctrl_relation, ov::per_input_output);
    EXPECT_EQ(placed.ctrl_relation_1, 1u);
    EXPECT_EQ(placed.ctrl_relation_2, 2u);
}

// Equality compares the numeric fields only, so two controls that differ just in name are equal.
TEST(OverlayControl, EqualityIgnoresTheName) {
    ov::control a("a", 1, ov::per_output);
    ov::control b("b", 1, ov::per_output);
    EXPECT_TRUE(a == b);
    // Setting relation_2 from no_rel to 0 is enough to break equality.
    b.ctrl_relation_2 = 0;
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(ov::control(1, 5, ov::per_module, 0, 0) == ov::control(1, 6, ov::per_module, 0, 0));
}

// A move takes the source's name and leaves it empty, but ctrl_id 4 stays in the source for both
// move construction and move assignment.
TEST(OverlayControl, MoveTakesTheNameAndCopiesNumbers) {
    ov::control src("Fade", 4, ov::per_module);
    ov::control dst(std::move(src));
    EXPECT_EQ(dst.ctrl_name, "Fade");
    EXPECT_TRUE(src.ctrl_name.empty());
    EXPECT_EQ(src.ctrl_id, 4u);
    ov::control other;
    other = std::move(dst);
    EXPECT_EQ(other.ctrl_name, "Fade");
    EXPECT_TRUE(dst.ctrl_name.empty());
    EXPECT_EQ(dst.ctrl_id, 4u);
}

TEST(OverlayModule, FieldsControlsAndWeights) {
    ov::module m(ModuleClassIdx::MixerSIMD, ov::placement_dsp2, "mix");
    EXPECT_EQ(m.get_module_class(), ModuleClassIdx::MixerSIMD);
    EXPECT_EQ(m.get_dsp_placement(), ov::placement_dsp2);
    EXPECT_EQ(m.get_module_instance_name(), "mix");
    m.add_control(ov::control(1, 2, ov::per_module, ov::control::no_rel, ov::control::no_rel));
    m.add_control(ov::control(2, 3, ov::per_module, ov::control::no_rel, ov::control::no_rel));
    ASSERT_EQ(m.get_controls().size(), 2u);
    EXPECT_EQ(m.get_controls()[1].ctrl_id, 2u);
    // A second add_weight replaces the first list rather than extending it: {1..9} and then {4,5}
    // leave {4,5}.
    m.add_weight({1, 2, 3, 4, 5, 6, 7, 8, 9});
    m.add_weight({4, 5});
    EXPECT_EQ(m.get_weights(), (std::vector<std::uint32_t>{4, 5}));
    // A copied module gets its own control list, so a control added to the copy leaves m at 2.
    ov::module copy(m);
    copy.add_control(ov::control(3, 4, ov::per_module, 0, 0));
    EXPECT_EQ(m.get_controls().size(), 2u);
}

// Adding under an existing name swaps in a new module and the count stays 1. The handle from the
// first call still reaches the GainSISD module with its one control.
TEST(Overlay, AddModuleReplacesButOldHoldersKeepTheirModule) {
    ov::overlay o;
    auto first = o.add_module(ModuleClassIdx::GainSISD, ov::placement_dsp0, "g");
    first->add_control(ov::control(1, 5, ov::per_module, 0, 0));
    auto second = o.add_module(ModuleClassIdx::GainSIMD, ov::placement_dsp5, "g");
    EXPECT_EQ(o.get_module_count(), 1u);
    EXPECT_EQ(o.get_module("g"), second);
    EXPECT_EQ(first->get_module_class(), ModuleClassIdx::GainSISD);
    EXPECT_EQ(first->get_controls().size(), 1u);
}

TEST(Overlay, UnknownNameCreatesAnEmptyEntry) {
    ov::overlay o;
    o.add_module(ModuleClassIdx::GainSISD, ov::placement_dsp0, "g");
    // Looking up an unknown name returns null but inserts an empty entry, so the count goes from 1
    // to 2 and "nope" is listed.
    EXPECT_EQ(o.get_module("nope"), nullptr);
    EXPECT_EQ(o.get_module_count(), 2u);
    EXPECT_EQ(o.get_module_names(), (std::vector<std::string>{"g", "nope"}));
}

TEST(Overlay, CopiesShareModulesAndMovesEmptyTheSource) {
    ov::overlay o;
    o.add_module(ModuleClassIdx::GainSISD, ov::placement_dsp0, "g");
    // Copies share module objects, so a control added through the copy is seen through o.
    ov::overlay copy(o);
    copy.get_module("g")->add_control(ov::control(1, 5, ov::per_module, 0, 0));
    EXPECT_EQ(o.get_module("g")->get_controls().size(), 1u);

    ov::overlay assigned;
    assigned = o;
    EXPECT_EQ(assigned.get_module("g"), o.get_module("g"));

    // A move leaves the source with no modules, and assigning a fresh overlay empties the target.
    ov::overlay moved(std::move(copy));
    EXPECT_EQ(moved.get_module_count(), 1u);
    EXPECT_EQ(copy.get_module_count(), 0u);
    assigned = ov::overlay();
    EXPECT_EQ(assigned.get_module_count(), 0u);
}

// Names sort by byte value, not by number: "B" comes before "b", and "Gain10" comes before "Gain2"
// because '1' < '2'.
TEST(Overlay, NamesInByteOrder) {
    ov::overlay o;
    for (const char* name : {"Gain2", "b", "Gain10", "B"}) o.add_module(ModuleClassIdx::GainSISD, ov::placement_dsp0, name);
    EXPECT_EQ(o.get_module_names(), (std::vector<std::string>{"B", "Gain10", "Gain2", "b"}));
    EXPECT_EQ(o.modules().begin()->first, "B");
}
