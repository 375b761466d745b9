// The call log: one JSON line per driver call, in the documented form and in call order.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <unistd.h>

#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lumeko/devices/ulmex/UlmexService.h"
#include "lumeko/devices/ulmex/wzq/WZQLumekoDevice.h"

using namespace lumeko::devices;
using ulmex::wzq::WZQLumekoDevice;

namespace {

// Each test gets its own directory, named by process id and test name, and LUMEKO_AMP_SIM_LOG
// points the driver's call log at calls.jsonl inside it. TearDown clears the variable and deletes
// the directory.
class CallLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::filesystem::temp_directory_path() /
               ("amp-log-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        ::setenv("LUMEKO_AMP_SIM_LOG", (dir_ / "calls.jsonl").c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv("LUMEKO_AMP_SIM_LOG");
        std::filesystem::remove_all(dir_);
    }
    // Reads the log as lines. If the file was never created, the stream fails at once and the
    // result is empty; NoLogWithoutTheSetting relies on this.
    std::vector<std::string> lines()
    {
        std::ifstream in(dir_ / "calls.jsonl");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    std::filesystem::path dir_;
};

}  // namespace

TEST_F(CallLogTest, OneLinePerCallInTheDocumentedForm)
{
    const std::string service = "Log Amp " + std::to_string(::getpid()) + "._wzq._udp.local.";
    WZQLumekoDevice d{boost::uuids::random_generator()()};
    d.getDriver()->setDeviceName("Stage \"left\"");
    d.getDriver()->setModel(2);
    d.getDriver()->setServiceName(service);
    d.getDriver()->setUlmexService(ulmex::UlmexService::getInstance());
    d.setSelectedDanteInputs(0, {false, false, true, false, false, false, false, false});
    (void)d.getUserMute(3);
    d.goOnline(false);
    EXPECT_THROW(d.getUserMute(8), std::out_of_range);  // refused calls are logged too

    const auto l = lines();
    // Eight lines: the four set-up calls, the Dante selection, goOnline, and both getUserMute
    // calls. The one for channel 8 throws, because model 2 has channels 0 to 7. Getters are logged
    // like setters.
    ASSERT_EQ(l.size(), 8u);
    // Pins the exact text of one line: key order t_ms, service, call, args, with a comma and a
    // space after each key and each array element, and no other spaces.
    const std::regex danteLine(R"(^\{"t_ms": \d+, "service": "Log Amp \d+\._wzq\._udp\.local\.", )"
                               R"("call": "setSelectedDanteInputs", )"
                               R"("args": \[0, \[false, false, true, false, false, false, false, false\]\]\}$)");
    EXPECT_TRUE(std::regex_match(l[4], danteLine)) << l[4];

    const std::vector<std::pair<std::string, nlohmann::json>> expected{
        {"setDeviceName", {"Stage \"left\""}},
        {"setModel", {2}},
        {"setServiceName", {service}},
        {"setUlmexService", nlohmann::json::array()},
        {"setSelectedDanteInputs", {0, {false, false, true, false, false, false, false, false}}},
        {"getUserMute", {3}},
        {"goOnline", {false}},
        {"getUserMute", {8}},
    };
    // Starting at -1 lets the first timestamp be zero. Each later t_ms may equal the one before
    // but must not fall below it.
    std::int64_t previous = -1;
    for (std::size_t i = 0; i < l.size(); ++i) {
        const auto j = nlohmann::json::parse(l[i]);
        EXPECT_EQ(j["call"], expected[i].first) << i;
        EXPECT_EQ(j["args"], expected[i].second) << i;
        EXPECT_GE(j["t_ms"].get<std::int64_t>(), previous);
        previous = j["t_ms"].get<std::int64_t>();
        if (i >= 2) {
            EXPECT_EQ(j["service"], service) << i;
        }
    }
    EXPECT_EQ(nlohmann::json::parse(l[0])["service"], "");  // before the service name was handed over
}

TEST_F(CallLogTest, SpeakerSettingIsLoggedAsASummary)
{
    WZQLumekoDevice d{boost::uuids::random_generator()()};
    d.getDriver()->setModel(1);
    d.getDriver()->setServiceName("Summary " + std::to_string(::getpid()));
    lumeko::common::SpeakerSetting s;
    s.name = "Top 12";
    s.firs.emplace_back();
    EXPECT_TRUE(d.loadSpeakerSetting(1, s));
    const auto l = lines();
    // Three lines: setModel, setServiceName and loadSpeakerSetting. This test hands over no device
    // name or service.
    ASSERT_EQ(l.size(), 3u);
    const auto j = nlohmann::json::parse(l[2]);
    EXPECT_EQ(j["call"], "loadSpeakerSetting");
    EXPECT_EQ(j["args"][0], 1);
    EXPECT_EQ(j["args"][1]["name"], "Top 12");
    // The FIR is logged by its coefficient count, 513 for a default-constructed entry, not as the
    // coefficient list.
    EXPECT_EQ(j["args"][1]["firs"][0]["coefficients"], 513);
}

TEST_F(CallLogTest, UnwritableLogIsAnErrorNotACrash)
{
    ::setenv("LUMEKO_AMP_SIM_LOG", (dir_ / "missing-folder" / "calls.jsonl").c_str(), 1);
    WZQLumekoDevice d{boost::uuids::random_generator()()};
    d.getDriver()->setModel(1);
    // Logging to a path whose folder does not exist must not make set-up or getters throw, and the
    // missing folder must not be created.
    EXPECT_NO_THROW(d.getDriver()->setServiceName("Unwritable " + std::to_string(::getpid())));
    EXPECT_NO_THROW((void)d.getIsPowered());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "missing-folder"));
}

TEST_F(CallLogTest, NoLogWithoutTheSetting)
{
    ::unsetenv("LUMEKO_AMP_SIM_LOG");
    WZQLumekoDevice d{boost::uuids::random_generator()()};
    d.getDriver()->setModel(1);
    d.getDriver()->setServiceName("Quiet " + std::to_string(::getpid()));
    (void)d.getIsPowered();
    EXPECT_TRUE(lines().empty());
}
