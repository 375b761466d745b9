// The control-definition catalogue: its text form byte for byte, the whole
// document over every class, and its failures.
#include <filesystem>

#include "pipeline_test_util.h"
#include "tavrinocompilerinterface/modclass_parser.h"

namespace pipeline_test {
namespace {

using ControlDefinitionsTest = PipelineTest;
namespace ovl = tci::dsp_overlay;

// The expected text shows how write_control_definitions formats its output: two-space indentation,
// keys in sorted order (control_vector, mod_class_id, mod_class_name, whatever order they were set
// in), array elements kept in the given order (class 2 stays before class 0), and a closing
// newline.
TEST_F(ControlDefinitionsTest, TextFormIsIndentedSortedAndUnescaped) {
    tci::output_handle handle;
    nlohmann::json defs = nlohmann::json::array();
    nlohmann::json cls = nlohmann::json::object();
    cls["mod_class_id"] = 2u;
    cls["mod_class_name"] = "GainSISD";
    cls["control_vector"] = nlohmann::json::array(
        {nlohmann::json{{"ctrl_id", 0u}, {"ctrl_relation", 0u}, {"ctrl_name", "Fade \xc2\xb5s"}}});
    defs.push_back(cls);
    nlohmann::json empty = nlohmann::json::object();
    empty["mod_class_id"] = 0u;
    empty["mod_class_name"] = "Input";
    empty["control_vector"] = nlohmann::json::array();
    // An empty control_vector must come out as "[]" on one line, as the expected text shows.
    defs.push_back(empty);
    tc::write_control_definitions(defs, handle);
    EXPECT_EQ(read_file(handle.directory() + "dsp_mod_Class_Control_def.json"),
              "[\n"
              "  {\n"
              "    \"control_vector\": [\n"
              "      {\n"
              "        \"ctrl_id\": 0,\n"
              "        \"ctrl_name\": \"Fade \xc2\xb5s\",\n"
              "        \"ctrl_relation\": 0\n"
              "      }\n"
              "    ],\n"
              "    \"mod_class_id\": 2,\n"
              "    \"mod_class_name\": \"GainSISD\"\n"
              "  },\n"
              "  {\n"
              "    \"control_vector\": [],\n"
              "    \"mod_class_id\": 0,\n"
              "    \"mod_class_name\": \"Input\"\n"
              "  }\n"
              "]\n");
}

// store_modClass_Control_Serialized replaces whatever the argument held (here "old" and 1) with
// the full catalogue, returns an equal value and writes it to the file.
TEST_F(ControlDefinitionsTest, CatalogueCoversEveryClassAndReadsBack) {
    tci::output_handle handle;
    nlohmann::json defs = nlohmann::json::array({"old", 1});
    const nlohmann::json returned = tc::store_modClass_Control_Serialized(handle, defs);
    EXPECT_EQ(returned, defs);
    // There are 51 entries while ids run from 0 to 51; the loop below shows that id 40 is the one
    // absent.
    ASSERT_EQ(defs.size(), 51u);
    EXPECT_EQ(defs.front()["mod_class_id"], 0);
    EXPECT_EQ(defs.front()["mod_class_name"], "Input");
    EXPECT_EQ(defs.front()["control_vector"], nlohmann::json::array());
    EXPECT_EQ(defs.back()["mod_class_id"], 51);
    EXPECT_EQ(defs.back()["mod_class_name"], "TempLimScFilterSIMD");
    for (const auto& c : defs) EXPECT_NE(c["mod_class_id"], 40);

    const std::string file = handle.directory() + "dsp_mod_Class_Control_def.json";
    const std::string text = read_file(file);
    // The stored file uses the same form as write_control_definitions: dump with indent 2 plus a
    // newline.
    EXPECT_EQ(text, defs.dump(2) + "\n");

    // Reading the file back with modclass_parser checks the mapping both ways: name to id, id to
    // name, and control name to ctrl_id.
    const ovl::modclass_parser parser(file.c_str());
    for (const auto& c : defs) {
        const auto id = static_cast<ModuleClassIdx>(c["mod_class_id"].get<uint32_t>());
        const auto name = c["mod_class_name"].get<std::string>();
        EXPECT_EQ(parser.get_module(name), id);
        EXPECT_EQ(parser.get_module_class_name(id), name);
        for (const auto& ctl : c["control_vector"]) {
            EXPECT_EQ(parser.get_control_id(name, ctl["ctrl_name"].get<std::string>()), ctl["ctrl_id"].get<uint32_t>());
        }
    }

    // the catalogue does not depend on the graph: a second call writes the same bytes
    nlohmann::json again;
    // again is a null json, which push_back turns into an array, so a null argument is accepted
    // where the object of the next test is refused.
    tc::store_modClass_Control_Serialized(handle, again);
    EXPECT_EQ(read_file(file), text);
}

// An object cannot take push_back, so nlohmann throws type_error 308 out to the caller, and no
// file may exist afterwards.
TEST_F(ControlDefinitionsTest, ValueThatIsNoArrayIsRefused) {
    tci::output_handle handle;
    nlohmann::json defs = nlohmann::json::object({{"a", 1}});
    try {
        tc::store_modClass_Control_Serialized(handle, defs);
        ADD_FAILURE() << "accepted";
    } catch (const nlohmann::json::type_error& e) {
        EXPECT_EQ(e.id, 308);
        EXPECT_NE(std::string(e.what()).find("cannot use push_back() with object"), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(handle.directory() + "dsp_mod_Class_Control_def.json"));
}

// Removing the output directory makes the file impossible to open; the failure must only be logged
// with the full path, never thrown.
TEST_F(ControlDefinitionsTest, UnwritableFileIsLoggedOnly) {
    tci::output_handle handle;
    std::filesystem::remove_all(handle.directory());
    const std::string file = handle.directory() + "dsp_mod_Class_Control_def.json";
    EXPECT_NO_THROW(tc::write_control_definitions(nlohmann::json::array(), handle));
    EXPECT_TRUE(lg::testing::captured("store_modClass_Control_Serialized() Can't write JSON file: " + file));
}

}  // namespace
}  // namespace pipeline_test
