// Module-class catalogue parser: look-ups over a good catalogue, its edge
// cases, and every failure of malformed catalogues.
#include "tavrinocompilerinterface/modclass_parser.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ci = lumeko::devices::tavrinocompilerinterface;
namespace ov = ci::dsp_overlay;
using nlohmann::json;
using ::testing::HasSubstr;

namespace {

// Input has an empty control list. GainSISD has two Gain controls differing only by relation, 1
// and 2, which the look-ups below read as per_input and per_output.
const json catalogue = json::parse(R"([
  {"mod_class_id": 0, "mod_class_name": "Input", "control_vector": []},
  {"mod_class_id": 2, "mod_class_name": "GainSISD", "control_vector": [
    {"ctrl_id": 0, "ctrl_relation": 0, "ctrl_name": "Fade"},
    {"ctrl_id": 1, "ctrl_relation": 1, "ctrl_name": "Gain"},
    {"ctrl_id": 2, "ctrl_relation": 2, "ctrl_name": "Gain"}]},
  {"mod_class_id": 45, "mod_class_name": "AlarmSISD", "control_vector": [
    {"ctrl_id": 3, "ctrl_relation": 8, "ctrl_name": "tone counter"}]}
])");

// Passes if f throws E with a message containing text; an exception of another type escapes and
// fails the test.
template <class E, class F>
void expect_error(F&& f, const std::string& text) {
    try {
        f();
        FAIL() << "no exception, expected " << text;
    } catch (const E& e) {
        EXPECT_THAT(e.what(), HasSubstr(text));
    }
}

// Builds a parser from text and returns the exception's message, or "(no error)" if it succeeds; a
// JSON syntax error in text would also be returned.
std::string error_of(const std::string& text) {
    try {
        ov::modclass_parser p(json::parse(text));
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

TEST(ModclassParser, LooksUpClassesAndControls) {
    const ov::modclass_parser p(catalogue);
    EXPECT_EQ(p.get_module("GainSISD"), ModuleClassIdx::GainSISD);
    EXPECT_EQ(p.get_module_class_name(ModuleClassIdx::AlarmSISD), "AlarmSISD");
    ASSERT_EQ(p.get_controls("GainSISD").size(), 3u);
    // Both overloads hand out the same stored vector, not copies.
    EXPECT_EQ(&p.get_controls("GainSISD"), &p.get_controls(ModuleClassIdx::GainSISD));
    const ov::control c = p.get_control("GainSISD", "Gain", ov::per_output);
    EXPECT_EQ(c.ctrl_id, 2u);
    EXPECT_EQ(p.get_control("GainSISD", "Gain", ov::per_input).ctrl_id, 1u);
    // get_control_id ignores the relation, so of the two Gain controls the first, id 1, is
    // returned.
    EXPECT_EQ(p.get_control_id("GainSISD", "Gain"), 1u);
    EXPECT_EQ(p.get_control_name("AlarmSISD", 3), "tone counter");
    // Catalogue controls have no address, so none is placed, and both extra relations are no_rel.
    for (const ov::control& ctl : p.get_controls("GainSISD")) {
        EXPECT_FALSE(ctl.is_placed());
        EXPECT_EQ(ctl.ctrl_relation_1, ov::control::no_rel);
        EXPECT_EQ(ctl.ctrl_relation_2, ov::control::no_rel);
    }
}

TEST(ModclassParser, LookupFailures) {
    const ov::modclass_parser p(catalogue);
    // A class with an empty control list is known but has no controls entry.
    EXPECT_EQ(p.get_module("Input"), ModuleClassIdx::Input);
    EXPECT_EQ(p.get_module_class_name(ModuleClassIdx::Input), "Input");
    // Missing map keys surface as the checked helper's std::out_of_range message.
    expect_error<std::out_of_range>([&] { p.get_controls(ModuleClassIdx::Input); }, "invalid map<K, T> key");
    expect_error<std::out_of_range>([&] { p.get_module("Nope"); }, "invalid map<K, T> key");
    expect_error<std::out_of_range>([&] { p.get_module_class_name(ModuleClassIdx::MixerSISD); }, "invalid map<K, T> key");
    expect_error<std::out_of_range>([&] { p.get_controls("Nope"); }, "invalid map<K, T> key");
    // A name that exists only with other relations, or that differs only in case, fails the search
    // itself with its own message.
    expect_error<std::out_of_range>([&] { p.get_control("GainSISD", "Gain", ov::per_module); }, "no such module or control");
    expect_error<std::out_of_range>([&] { p.get_control("GainSISD", "gain", ov::per_input); }, "no such module or control");
    expect_error<std::out_of_range>([&] { p.get_control_name("GainSISD", 9); }, "no such control class");
    expect_error<std::out_of_range>([&] { p.get_control_id("GainSISD", "Mute"); }, "no such control class");
    // For Input the controls look-up fails before any search, so the map message appears, not the
    // search one.
    expect_error<std::out_of_range>([&] { p.get_control_id("Input", "Mute"); }, "invalid map<K, T> key");
}

TEST(ModclassParser, DuplicateClassesAndBoundaryNumbers) {
    const ov::modclass_parser p(json::parse(R"([
      {"mod_class_id": 2, "mod_class_name": "Same", "control_vector": [{"ctrl_id": 1, "ctrl_relation": 0, "ctrl_name": "a"}]},
      {"mod_class_id": 52, "mod_class_name": "Same", "control_vector": []},
      {"mod_class_id": 2, "mod_class_name": "Other", "control_vector": [{"ctrl_id": 2, "ctrl_relation": 0, "ctrl_name": "b"}]}
    ])"));
    // Worked case: "Same" is first class 2, then 52, so the name maps to 52. Class 2 is then
    // renamed "Other", and its controls a and b add up to two.
    EXPECT_EQ(p.get_module("Same"), static_cast<ModuleClassIdx>(52));
    EXPECT_EQ(p.get_module_class_name(static_cast<ModuleClassIdx>(52)), "Same");
    EXPECT_EQ(p.get_module_class_name(ModuleClassIdx::GainSISD), "Other");
    EXPECT_EQ(p.get_controls(ModuleClassIdx::GainSISD).size(), 2u);
}

TEST(ModclassParser, MalformedCataloguesAreRefused) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Class 53 is refused while 52 above is accepted, and relation 9 is refused. "x" and 7 are
    // non-objects, for which field gives the operator[] type error, and each missing key gives the
    // library's key-not-found error.
    const Case cases[] = {
        {R"([{"mod_class_id": 53, "mod_class_name": "X", "control_vector": []}])", "invalid cast to enum"},
        {R"([{"mod_class_id": 1, "mod_class_name": "X", "control_vector": [{"ctrl_id": 1, "ctrl_relation": 9, "ctrl_name": "a"}]}])",
         "invalid cast to enum"},
        {R"(["x"])", "cannot use operator[] with a string argument with string"},
        {R"([{"mod_class_id": "1", "mod_class_name": "X", "control_vector": []}])", "type must be number, but is string"},
        {R"([{"mod_class_id": 1, "mod_class_name": 1, "control_vector": []}])", "type must be string, but is number"},
        {R"([{"mod_class_name": "X", "control_vector": []}])", "key 'mod_class_id' not found"},
        {R"([{"mod_class_id": 1, "control_vector": []}])", "key 'mod_class_name' not found"},
        {R"([{"mod_class_id": 1, "mod_class_name": "X"}])", "key 'control_vector' not found"},
        {R"([{"mod_class_id": 1, "mod_class_name": "X", "control_vector": [{"ctrl_id": 1, "ctrl_relation": 0}]}])",
         "key 'ctrl_name' not found"},
        {R"([{"mod_class_id": 1, "mod_class_name": "X", "control_vector": [{"ctrl_relation": 0, "ctrl_name": "a"}]}])",
         "key 'ctrl_id' not found"},
        {R"([{"mod_class_id": 1, "mod_class_name": "X", "control_vector": [7]}])",
         "cannot use operator[] with a string argument with number"},
    };
    for (const Case& c : cases) EXPECT_THAT(error_of(c.text), HasSubstr(c.error)) << c.text;
    // A null catalogue has no elements, so the parser is built with empty maps.
    EXPECT_EQ(error_of("null"), "(no error)");
}

TEST(ModclassParser, FileConstructor) {
    const std::string path = ::testing::TempDir() + "modclass_parser_test.json";
    {
        std::ofstream out(path);
        out << catalogue.dump(2);
    }
    EXPECT_EQ(ov::modclass_parser(path.c_str()).get_control_id("GainSISD", "Fade"), 0u);
    {
        std::ofstream out(path);
        // The parser refuses comments, so the same catalogue after a comment line throws.
        out << "// comment\n" << catalogue.dump(2);
    }
    EXPECT_THROW(ov::modclass_parser(path.c_str()), json::parse_error);
    std::remove(path.c_str());
    // A removed file reads as empty text, which also fails as a parse error.
    EXPECT_THROW(ov::modclass_parser(path.c_str()), json::parse_error);
}

TEST(ModclassParser, CopyAndMove) {
    ov::modclass_parser p(catalogue);
    ov::modclass_parser copy(p);
    EXPECT_EQ(copy.get_module("GainSISD"), ModuleClassIdx::GainSISD);
    ov::modclass_parser moved(std::move(p));
    EXPECT_EQ(moved.get_control_id("GainSISD", "Fade"), 0u);
    // The moved-from parser has empty maps, so its look-ups throw.
    EXPECT_THROW(p.get_module("GainSISD"), std::out_of_range);
    ov::modclass_parser assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.get_module("AlarmSISD"), ModuleClassIdx::AlarmSISD);
    EXPECT_THROW(moved.get_module("AlarmSISD"), std::out_of_range);
    assigned = copy;
    EXPECT_EQ(assigned.get_controls("GainSISD").size(), 3u);
    // A default-constructed parser has no catalogue and knows no class.
    EXPECT_THROW(ov::modclass_parser().get_module("GainSISD"), std::out_of_range);
}
