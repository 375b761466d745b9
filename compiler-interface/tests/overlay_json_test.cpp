// JSON form of the overlay: golden text, round trip, the reader's accepted
// forms and every failure, including missing keys and wrong value types.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tavrinocompilerinterface/dsp_overlay.h"

namespace ci = lumeko::devices::tavrinocompilerinterface;
namespace ov = ci::dsp_overlay;
using nlohmann::json;
using ::testing::HasSubstr;

namespace {

// Reads in binary mode so the golden text is compared byte for byte; a file that cannot be opened
// gives an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// m is added before g1, yet names come back with g1 first, so modules are listed in name order;
// the weights are not written to JSON.
ov::overlay example() {
    ov::overlay o;
    o.add_module(ModuleClassIdx::MixerSISD, ov::placement_dsp1, "m");
    auto g = o.add_module(ModuleClassIdx::GainSISD, ov::placement_dsp0, "g1");
    g->add_control(ov::control(1, 0xB4000, ov::per_input, 0, ov::control::no_rel));
    g->add_weight({1, 2, 3});
    return o;
}

// A module object with the given control list text.
std::string module_text(const std::string& controls) {
    // Splices the given text into the control_vector of one module named g, with class 2 and
    // placement 1.
    return R"([{"mod_class_id": 2, "dsp_placement": 1, "mod_instance_name": "g", "control_vector": [)" + controls +
           "]}]";
}

// Catches any std::exception, including the JSON library's parse, type and range errors, and
// returns its message.
std::string error_of(const std::string& text) {
    ov::overlay o;
    try {
        o.deserialize(text);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

TEST(OverlayJson, GoldenText) {
    const std::string golden = read_file("tests/data/overlay_golden.json");
    ASSERT_FALSE(golden.empty());
    // The path is relative, so the test must run from the directory that holds tests/data.
    EXPECT_EQ(example().serialize_as_json_string(), golden);
}

TEST(OverlayJson, RoundTripKeepsNumbersButNotWeights) {
    // A std::string argument is parsed as JSON text, while a const char* argument is opened as a
    // file, as the file constructor test shows.
    const ov::overlay back(example().serialize_as_json_string());
    EXPECT_EQ(back.get_module_names(), (std::vector<std::string>{"g1", "m"}));
    const auto& g = back.modules().at("g1");
    EXPECT_EQ(g->get_module_class(), ModuleClassIdx::GainSISD);
    EXPECT_EQ(g->get_dsp_placement(), ov::placement_dsp0);
    ASSERT_EQ(g->get_controls().size(), 1u);
    EXPECT_TRUE(g->get_controls()[0] == ov::control(1, 0xB4000, ov::per_input, 0, ov::control::no_rel));
    EXPECT_TRUE(g->get_weights().empty());
    EXPECT_TRUE(back.modules().at("m")->get_controls().empty());
}

TEST(OverlayJson, EmptyOverlayIsNullAndNullOrEmptyArrayReadEmpty) {
    // An overlay with no modules is written as JSON null, not as an empty array.
    EXPECT_EQ(ov::overlay().serialize_as_json_string(), "null");
    // std::string is spelled out so that the text constructor is chosen rather than the file one.
    EXPECT_EQ(ov::overlay(std::string("null")).get_module_count(), 0u);
    EXPECT_EQ(ov::overlay(std::string("[]")).get_module_count(), 0u);
}

TEST(OverlayJson, EmptyEntriesAreSkipped) {
    ov::overlay o = example();
    // get_module on a missing name returns nullptr, and any entry it leaves behind is skipped on
    // output.
    EXPECT_EQ(o.get_module("absent"), nullptr);
    EXPECT_EQ(o.serialize_as_json_string(), example().serialize_as_json_string());
    ov::overlay only_empty;
    only_empty.get_module("absent");
    // When the only entry is empty, the output is still null.
    EXPECT_EQ(only_empty.serialize_as_json_string(), "null");
}

TEST(OverlayJson, UnplacedControlRefusesTheWholeDocument) {
    ov::overlay o = example();
    // A control built from a name has no address.
    o.add_module(ModuleClassIdx::GainSISD, ov::placement_dsp0, "z")->add_control(ov::control("Gain", 1, ov::per_input));
    try {
        // Writing checks every control before returning any text, so one unplaced control fails
        // the whole overlay with logic_error.
        o.serialize_as_json_string();
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "control not placed");
    }
}

TEST(OverlayJson, NonAsciiNamesStayAsTheyAre) {
    ov::overlay o;
    o.add_module(ModuleClassIdx::GainSISD, ov::placement_dsp0, "G\xC3\xA4in");
    // Multibyte name bytes are written as they are, not as escapes.
    EXPECT_THAT(o.serialize_as_json_string(), HasSubstr("\"G\xC3\xA4in\""));
    ov::overlay bad;
    bad.add_module(ModuleClassIdx::GainSISD, ov::placement_dsp0, "\xFF");
    // A lone 0xFF byte is not valid UTF-8, so the library's dump throws type_error.
    EXPECT_THROW(bad.serialize_as_json_string(), json::type_error);
}

TEST(OverlayJson, AcceptedReaderForms) {
    // Name form of a control, an object of modules, later duplicates win, booleans and floats as numbers.
    ov::overlay o(std::string(R"({"x": {"mod_class_id": 52, "dsp_placement": -3, "mod_instance_name": "a",
        "control_vector": [{"ctrl_id": 7, "ctrl_relation": 8, "ctrl_name": "tone counter"}]},
        "y": {"mod_class_id": true, "dsp_placement": 2.9, "mod_instance_name": "a"}})"));
    ASSERT_EQ(o.get_module_count(), 1u);
    const auto& a = o.modules().at("a");
    EXPECT_EQ(a->get_module_class(), ModuleClassIdx::Output);
    EXPECT_EQ(static_cast<int>(a->get_dsp_placement()), 2);
    EXPECT_TRUE(a->get_controls().empty());

    // A control with ctrl_name and no address reads as unplaced; relation 8 becomes
    // per_output_tone and both relation slots become no_rel.
    const ov::overlay named(module_text(R"({"ctrl_id": 7, "ctrl_relation": 8, "ctrl_name": "tone counter"})"));
    const ov::control& c = named.modules().at("g")->get_controls().at(0);
    EXPECT_EQ(c.ctrl_name, "tone counter");
    EXPECT_FALSE(c.is_placed());
    EXPECT_EQ(c.ctrl_relation, ov::per_output_tone);
    EXPECT_EQ(c.ctrl_relation_1, ov::control::no_rel);
    EXPECT_EQ(c.ctrl_relation_2, ov::control::no_rel);

    // 4294967295.0 passes the 32-bit range check, and the placement reads as -1 when taken as a
    // signed 32-bit value.
    EXPECT_EQ(static_cast<std::int32_t>(
                  ov::overlay(std::string(R"([{"mod_class_id": 2, "dsp_placement": 4294967295.0, "mod_instance_name": "a"}])"))
                      .modules().at("a")->get_dsp_placement()),
              -1);
    // 52 is the highest class accepted, as in the flat reader.
    EXPECT_EQ(ov::overlay(std::string(R"([{"mod_class_id": 52, "dsp_placement": 0, "mod_instance_name": "a"}])"))
                  .modules().at("a")->get_module_class(),
              static_cast<ModuleClassIdx>(52));
}

TEST(OverlayJson, ReaderFailures) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::string placed_ok = R"("ctrl_address": 1, "ctrl_relation_1": 0, "ctrl_relation_2": 0)";
    // Missing keys, wrong types and parse errors report the JSON library's messages; the 32-bit
    // range and enum checks give the reader's own. 1e20 fails the range check, while -1, -1.5 and
    // 53 fail the enum check. A ctrl_address needs both relation slots, and comments or empty text
    // are parse errors.
    const Case cases[] = {
        {"[1]", "cannot use at() with number"},
        {R"([{"dsp_placement": 1, "mod_instance_name": "a"}])", "key 'mod_class_id' not found"},
        {R"([{"mod_class_id": 1, "mod_instance_name": "a"}])", "key 'dsp_placement' not found"},
        {R"([{"mod_class_id": 1, "dsp_placement": 1}])", "key 'mod_instance_name' not found"},
        {R"([{"mod_class_id": "2", "dsp_placement": 1, "mod_instance_name": "a"}])", "type must be number, but is string"},
        {R"([{"mod_class_id": 53, "dsp_placement": 1, "mod_instance_name": "a"}])", "invalid cast to enum"},
        {R"([{"mod_class_id": -1, "dsp_placement": 1, "mod_instance_name": "a"}])", "invalid cast to enum"},
        {R"([{"mod_class_id": 2, "dsp_placement": null, "mod_instance_name": "a"}])", "type must be number, but is null"},
        {R"([{"mod_class_id": 1e20, "dsp_placement": 1, "mod_instance_name": "a"}])", "number out of 32-bit range"},
        {R"([{"mod_class_id": -1.5, "dsp_placement": 1, "mod_instance_name": "a"}])", "invalid cast to enum"},
        {R"([{"mod_class_id": 2, "dsp_placement": -1e10, "mod_instance_name": "a"}])", "number out of 32-bit range"},
        {module_text(R"({"ctrl_id": 1e300, "ctrl_relation": 1, "ctrl_name": "a"})"), "number out of 32-bit range"},
        {R"([{"mod_class_id": 2, "dsp_placement": 1, "mod_instance_name": 5}])", "type must be string, but is number"},
        {module_text(R"("x")"), "cannot use operator[] with a string argument with string"},
        {module_text(R"({"ctrl_id": 1, "ctrl_relation": 9, "ctrl_name": "a"})"), "invalid cast to enum"},
        {module_text(R"({"ctrl_relation": 1, "ctrl_name": "a"})"), "key 'ctrl_id' not found"},
        {module_text(R"({"ctrl_id": 1, "ctrl_name": "a"})"), "key 'ctrl_relation' not found"},
        {module_text(R"({"ctrl_id": 1, "ctrl_relation": 1})"), "key 'ctrl_name' not found"},
        {module_text(R"({"ctrl_id": 1, "ctrl_relation": 1, "ctrl_name": 3})"), "type must be string, but is number"},
        {module_text(R"({"ctrl_id": 1, "ctrl_relation": 1, "ctrl_address": 1, "ctrl_relation_1": 0})"),
         "key 'ctrl_relation_2' not found"},
        {module_text(R"({"ctrl_id": 1, "ctrl_relation": 1, "ctrl_address": 1, "ctrl_relation_2": 0})"),
         "key 'ctrl_relation_1' not found"},
        {module_text(R"({"ctrl_id": [], "ctrl_relation": 1, )" + placed_ok + "}"), "type must be number, but is array"},
        {module_text(R"({"ctrl_id": 1, "ctrl_relation": 1, "ctrl_address": "1", "ctrl_relation_1": 0, "ctrl_relation_2": 0})"),
         "type must be number, but is string"},
        {"[] // note", "parse error"},
        {"/* note */ []", "parse error"},
        {"", "parse error"},
        {"[{]", "parse error"},
    };
    // A failure names the input text.
    for (const Case& c : cases) EXPECT_THAT(error_of(c.text), HasSubstr(c.error)) << c.text;
}

TEST(OverlayJson, DeserializeDropsOldModulesAndKeepsThoseReadBeforeAFailure) {
    ov::overlay o = example();
    // deserialize drops the existing modules before reading.
    o.deserialize(R"([{"mod_class_id": 3, "dsp_placement": 1, "mod_instance_name": "new"}])");
    EXPECT_EQ(o.get_module_names(), (std::vector<std::string>{"new"}));
    EXPECT_ANY_THROW(o.deserialize(R"([{"mod_class_id": 3, "dsp_placement": 1, "mod_instance_name": "a"},
        {"mod_class_id": 99, "dsp_placement": 1, "mod_instance_name": "b"},
        {"mod_class_id": 3, "dsp_placement": 1, "mod_instance_name": "c"}])"));
    // a, read before class 99, remains; c is never read.
    EXPECT_EQ(o.get_module_names(), (std::vector<std::string>{"a"}));
}

TEST(OverlayJson, FileConstructor) {
    const std::string path = ::testing::TempDir() + "overlay_json_test.json";
    {
        std::ofstream out(path);
        out << example().serialize_as_json_string();
    }
    // A const char* selects the file constructor, which reads the file at that path.
    EXPECT_EQ(ov::overlay(path.c_str()).get_module_count(), 2u);
    std::remove(path.c_str());
    // A missing file surfaces as json::parse_error, not as a file error.
    EXPECT_THROW(ov::overlay(path.c_str()), json::parse_error);
}
