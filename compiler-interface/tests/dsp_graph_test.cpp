// Input model: nodes, graph modules with their node-id check, value
// semantics, look-up and sorting of the graph.
#include "tavrinocompilerinterface/dsp_graph.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace ci = lumeko::devices::tavrinocompilerinterface;
using ci::node;

namespace {

// Shared valid nodes, plus a node with the nil id, which every node setter must refuse.
const node n1(1, node::connected);
const node n2(2, node::connected);
const node nil_node(node::nil, node::connected);

// A gain module with inputs 1 and 2, output 3 and the two parameters 7 and 8.
ci::module gain(const std::string& name) {
    return ci::module(ModuleClassIdx::GainSISD, name, {n1, n2}, {node(3, node::connected)}, {7, 8});
}

// Passes only if f throws std::domain_error with exactly this message; an exception of any other
// type escapes and fails the test.
template <class F>
void expect_domain_error(F&& f) {
    try {
        f();
        FAIL() << "no exception";
    } catch (const std::domain_error& e) {
        EXPECT_STREQ(e.what(), "can't add node without valid id");
    }
}

}  // namespace

// A default node has the nil id and is therefore invalid, yet it counts as connected.
TEST(Node, DefaultIsInvalidButConnected) {
    const node n;
    EXPECT_FALSE(n.valid());
    EXPECT_TRUE(n.is_connected());
    EXPECT_EQ(n.id(), node::nil);
    EXPECT_FALSE(node(4, node::not_connected).is_connected());
}

// Nodes order by id alone, so the connection type is ignored. Ids compare unsigned: 0x80000000
// sorts after 1, where a signed comparison would put it first.
TEST(Node, OrderIgnoresTypeAndComparesUnsigned) {
    const node a(5, node::connected);
    const node b(5, node::not_connected);
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(node(1, node::connected) < node(0x80000000u, node::connected));
    node c;
    c.set_node_id(9);
    EXPECT_TRUE(c.valid());
    EXPECT_EQ(c.id(), 9u);
}

// A list with any nil node is refused whole: after set_input_nodes({n2, nil}) fails, the inputs
// are still 1 and 2, not n2 alone.
TEST(GraphModule, NilNodeIsRefusedAndLeavesTheModuleUnchanged) {
    ci::module m = gain("g");
    expect_domain_error([&] { m.set_input_nodes({n2, nil_node}); });
    expect_domain_error([&] { m.set_output_nodes({nil_node}); });
    expect_domain_error([&] { m.add_input_node(nil_node); });
    expect_domain_error([&] { m.add_output_node(nil_node); });
    expect_domain_error([] { ci::module(ModuleClassIdx::GainSISD, "x", {}, {nil_node}, {}); });
    ASSERT_EQ(m.nr_of_inputs(), 2u);
    EXPECT_EQ(m.inputs()[0].id(), 1u);
    EXPECT_EQ(m.inputs()[1].id(), 2u);
    EXPECT_EQ(m.nr_of_outputs(), 1u);
}

TEST(GraphModule, SettersAndAccessors) {
    ci::module m(ModuleClassIdx::MixerSISD, "mix");
    EXPECT_EQ(m.nr_of_inputs(), 0u);
    m.add_input_node(n1);
    m.add_output_node(n2);
    m.set_class(ModuleClassIdx::BiquadSIMD);
    m.set_name("bq");
    EXPECT_EQ(m.class_id(), ModuleClassIdx::BiquadSIMD);
    EXPECT_EQ(m.name(), "bq");
    EXPECT_EQ(m.nr_of_params(), 0u);
    // no_inputs empties the inputs and leaves the output list alone.
    m.set_input_nodes(ci::module::no_inputs);
    EXPECT_EQ(m.nr_of_inputs(), 0u);
    EXPECT_EQ(m.nr_of_outputs(), 1u);
    EXPECT_EQ(gain("g").params(), (std::vector<std::uint32_t>{7, 8}));
    const ci::module d;
    EXPECT_TRUE(d.name().empty());
    EXPECT_EQ(d.nr_of_inputs() + d.nr_of_outputs() + d.nr_of_params(), 0u);
}

// A move leaves the source's class in place but empties its name, nodes and parameters.
TEST(GraphModule, MoveLeavesClassButEmptiesTheRest) {
    ci::module src = gain("g");
    ci::module moved(std::move(src));
    EXPECT_EQ(moved.name(), "g");
    EXPECT_EQ(moved.nr_of_inputs(), 2u);
    EXPECT_EQ(src.class_id(), ModuleClassIdx::GainSISD);
    EXPECT_TRUE(src.name().empty());
    EXPECT_EQ(src.nr_of_inputs() + src.nr_of_outputs() + src.nr_of_params(), 0u);

    ci::module target(ModuleClassIdx::Output, "o");
    target = std::move(moved);
    EXPECT_EQ(target.class_id(), ModuleClassIdx::GainSISD);
    EXPECT_EQ(target.nr_of_params(), 2u);
    EXPECT_TRUE(moved.name().empty());
    // Self move-assignment through a reference must keep the contents.
    ci::module& self = target;
    target = std::move(self);
    EXPECT_EQ(target.name(), "g");
}

TEST(Graph, NewGraphDefaults) {
    const ci::dsp_graph g;
    EXPECT_TRUE(g.get_modules().empty());
    EXPECT_EQ(g.get_hw_config().get_variant(), ci::hw_config::hw_variant_0);
    EXPECT_EQ(g.get_hw_config().get_srate(), ci::hw_config::srate_48kHz);
}

// get_module returns a found flag with a copy. With two modules named g, the first one added wins,
// and the name must match exactly.
TEST(Graph, GetModuleFindsFirstOfEqualNamesOrReturnsEmpty) {
    ci::dsp_graph g;
    auto [found0, none0] = g.get_module("g");
    EXPECT_FALSE(found0);
    g.add_module(gain("g"));
    ci::module second(ModuleClassIdx::MixerSISD, "g");
    g.add_module(second);
    auto [found, m] = g.get_module("g");
    EXPECT_TRUE(found);
    EXPECT_EQ(m.class_id(), ModuleClassIdx::GainSISD);
    auto [found2, none] = g.get_module("g ");
    EXPECT_FALSE(found2);
    // The not-found copy is a default module: class Input, an empty name, and no nodes or
    // parameters.
    EXPECT_EQ(none.class_id(), ModuleClassIdx::Input);
    EXPECT_TRUE(none.name().empty());
    EXPECT_EQ(none.nr_of_inputs() + none.nr_of_outputs() + none.nr_of_params(), 0u);
}

// Sorting compares bytes: capitals come before small letters, "Gain10" comes before "Gain2" since
// '1' < '2', and bytes above 0x7F come after every ASCII name.
TEST(Graph, SortIsBytewise) {
    ci::dsp_graph g;
    for (const char* name : {"b", "Gain2", "ab", "a", "Gain10", "\xC3\xA9", "Z"}) {
        g.add_module(ci::module(ModuleClassIdx::GainSISD, name));
    }
    g.sort_modules();
    std::vector<std::string> names;
    for (const auto& m : g.get_modules()) names.push_back(m.name());
    EXPECT_EQ(names, (std::vector<std::string>{"Gain10", "Gain2", "Z", "a", "ab", "b", "\xC3\xA9"}));
}

TEST(Graph, CopyIsDeepAndMoveKeepsHwConfig) {
    ci::dsp_graph g;
    g.add_module(gain("g"));
    g.set_hw_variant(ci::hw_config::hw_variant_1);
    g.set_srate(ci::hw_config::srate_96kHz);
    ci::dsp_graph copy(g);
    copy.add_module(gain("h"));
    EXPECT_EQ(g.get_modules().size(), 1u);

    // Moving a graph empties the source's modules but leaves its hardware configuration as it was.
    ci::dsp_graph moved(std::move(g));
    EXPECT_EQ(moved.get_modules().size(), 1u);
    EXPECT_TRUE(g.get_modules().empty());
    EXPECT_EQ(g.get_hw_config().get_variant(), ci::hw_config::hw_variant_1);
    EXPECT_EQ(g.get_hw_config().get_srate(), ci::hw_config::srate_96kHz);

    ci::dsp_graph target;
    target = std::move(copy);
    EXPECT_EQ(target.get_modules().size(), 2u);
    EXPECT_TRUE(copy.get_modules().empty());
    // Self copy-assignment must not lose the two modules.
    target = target;
    EXPECT_EQ(target.get_modules().size(), 2u);
}
