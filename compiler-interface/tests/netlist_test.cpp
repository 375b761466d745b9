// Text netlist dump of the graph: golden example, field forms, failures and
// names the text form cannot carry.
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tavrinocompilerinterface/dsp_graph.h"

namespace ci = lumeko::devices::tavrinocompilerinterface;
using ci::node;

namespace {

// Builds a connected node; the netlist writes it as N followed by the id padded to three digits,
// so id 7 gives N007 and 1234 stays N1234.
node con(std::uint32_t id) { return node(id, node::connected); }
// Builds a not_connected node, written as NC_ followed by the id padded to two digits, so 5 gives
// NC_05 and 123 stays NC_123.
node open_port(std::uint32_t id) { return node(id, node::not_connected); }

// Reads the whole file in binary mode so line ends reach the comparison unchanged; a file that
// cannot be opened yields an empty string, which the golden test stops on before comparing.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Puts one module in a fresh graph, so the text holds the default hardware line and that module
// alone; any exception from to_string reaches the caller.
std::string one_module_netlist(const ci::module& m) {
    ci::dsp_graph g;
    g.add_module(m);
    return g.to_string();
}

}  // namespace

TEST(Netlist, GoldenExample) {
    ci::dsp_graph g;
    g.add_module(ci::module(ModuleClassIdx::Input, "in", ci::module::no_inputs, {con(1), con(2)}, {}));
    g.add_module(ci::module(ModuleClassIdx::GainSISD, "g1", {con(1), con(2)}, {con(3), open_port(4)}, {}));
    // The path is relative, so the test must run from the directory that holds tests/data.
    const std::string golden = read_file("tests/data/example_netlist.txt");
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(g.to_string(), golden);
}

TEST(Netlist, EmptyGraphHasOnlyTheHardwareLine) {
    // A default graph writes variant 0 and rate 48, with no node or module lines.
    EXPECT_EQ(ci::dsp_graph().to_string(), "HW_CONFIG, 0, 48\n");
}

TEST(Netlist, HardwareLineForms) {
    struct Case {
        std::uint32_t variant;
        std::uint32_t srate;
        const char* line;
    };
    // Rate 0 is written as 48, and the other rates tried (1 and 5) as 96; variants 0 and 1 pass
    // through, while variant 2 is written as 0.
    for (const Case& c : {Case{0, 0, "HW_CONFIG, 0, 48\n"}, Case{1, 0, "HW_CONFIG, 1, 48\n"},
                          Case{2, 1, "HW_CONFIG, 0, 96\n"}, Case{1, 5, "HW_CONFIG, 1, 96\n"}}) {
        ci::dsp_graph g;
        g.set_hw_variant(static_cast<ci::hw_config::variant>(c.variant));
        g.set_srate(static_cast<ci::hw_config::srate>(c.srate));
        EXPECT_EQ(g.to_string(), c.line) << c.variant << " " << c.srate;
    }
}

TEST(Netlist, NodeTextsArePaddedButCountsAreNot) {
    const ci::module m(ModuleClassIdx::GainSISD, "g", {con(7), con(1234)}, {open_port(5), open_port(123)}, {});
    // Node lines come first, in the order ids are met across inputs and then outputs. The hardware
    // line follows, then the module line. Its counts are unpadded and each node text ends with a
    // comma and a space, so the line ends in ", ".
    EXPECT_EQ(one_module_netlist(m),
              "CON_NODE, N007\nCON_NODE, N1234\nCON_NODE, NC_05\nCON_NODE, NC_123\nHW_CONFIG, 0, 48\n"
              "MODULE, GainSISD, g, 2, 2, N007, N1234, NC_05, NC_123, \n");
    // Twelve outputs check that a count above nine is written plainly as 12 and that one id may
    // repeat within a module.
    const ci::module wide(ModuleClassIdx::MixerSISD, "m", {}, std::vector<node>(12, con(0)), {});
    EXPECT_NE(one_module_netlist(wide).find("MODULE, MixerSISD, m, 0, 12, N000, "), std::string::npos);
}

TEST(Netlist, SharedIdGetsOneLineInTheFormMetFirst) {
    ci::dsp_graph g;
    g.add_module(ci::module(ModuleClassIdx::GainSISD, "a", {open_port(9)}, {con(2)}, {}));
    g.add_module(ci::module(ModuleClassIdx::GainSISD, "b", {con(2)}, {con(9)}, {}));
    // Id 9 is met first as not connected in module a, so its single node line is NC_09 even though
    // b uses it as connected; inside module lines each use keeps its own form, N009 in b.
    EXPECT_EQ(g.to_string(),
              "CON_NODE, NC_09\nCON_NODE, N002\nHW_CONFIG, 0, 48\n"
              "MODULE, GainSISD, a, 1, 1, NC_09, N002, \nMODULE, GainSISD, b, 1, 1, N002, N009, \n");
}

TEST(Netlist, ParamsAreNotWrittenAndEmptyModulesEndAfterTheCounts) {
    const ci::module with(ModuleClassIdx::BiquadSISD, "bq", {con(1)}, {con(2)}, {5});
    const ci::module without(ModuleClassIdx::BiquadSISD, "bq", {con(1)}, {con(2)}, {});
    // Params such as {5} leave the text unchanged.
    EXPECT_EQ(one_module_netlist(with), one_module_netlist(without));
    // A module with no nodes writes only its class, its name and two zero counts, still ending in
    // ", ".
    EXPECT_EQ(one_module_netlist(ci::module(ModuleClassIdx::ANCSISD, "anc")),
              "HW_CONFIG, 0, 48\nMODULE, ANCSISD, anc, 0, 0, \n");
}

TEST(Netlist, EveryAssignedClassWritesItsName) {
    for (std::uint32_t i = 0; i < ci::module_class_slot_count; ++i) {
        // Slot 40 has no name and is refused, as the next test shows.
        if (i == 40) continue;
        const std::string text = one_module_netlist(ci::module(static_cast<ModuleClassIdx>(i), "x"));
        EXPECT_EQ(text, "HW_CONFIG, 0, 48\nMODULE, " + std::string(ci::module_class_name_texts[i]) + ", x, 0, 0, \n");
    }
    EXPECT_EQ(ci::module_class_name_texts[51], "TempLimScFilterSIMD");
    EXPECT_EQ(ci::module_class_name_texts[41], "DEQSISD");
}

TEST(Netlist, ClassWithoutNameIsRefused) {
    // 40 is the gap inside the slot range, 52 is one past the last name checked at index 51, and
    // 0xFFFFFFFF is the largest value; each throws out_of_range with this message.
    for (std::uint32_t bad : {40u, 52u, 0xFFFFFFFFu}) {
        try {
            one_module_netlist(ci::module(static_cast<ModuleClassIdx>(bad), "x"));
            FAIL() << bad;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "invalid map<K, T> key");
        }
    }
}

// The reader trims blanks and tabs, splits at commas and lines and keeps 127
// characters a field, so such names would read back as something else.
TEST(Netlist, NamesThatCannotBeReadBackAreRefused) {
    // Each name holds a comma, a line break or a blank or tab at an edge, or is 128 characters
    // long, one more than the 127 the reader keeps.
    for (const std::string& bad : {std::string("a,b"), std::string("a\nb"), std::string("a\rb"), std::string(" a"),
                                   std::string("a "), std::string("\ta"), std::string("a\t"), std::string(128, 'x')}) {
        try {
            one_module_netlist(ci::module(ModuleClassIdx::GainSISD, bad));
            FAIL() << "accepted \"" << bad << "\"";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("instance name can't be written to a netlist"), std::string::npos);
        }
    }
    // Inner blanks and tabs survive trimming, exactly 127 characters fits, and the empty name is
    // accepted.
    for (const std::string& good : {std::string(127, 'x'), std::string("a b"), std::string("a\tb"), std::string()}) {
        EXPECT_NO_THROW(one_module_netlist(ci::module(ModuleClassIdx::GainSISD, good)));
    }
}
