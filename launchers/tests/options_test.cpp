// The main launcher's option table: which applications run, inspectors, verbosity, endpoint.
#include <gtest/gtest.h>

#include "LauncherOptions.h"

namespace {

// One row of the table: the arguments that follow the program name, then the expected server,
// client, imgui and verbose flags and the expected url, compared as a std::string.
struct Case {
    QStringList args;
    bool server, client, imgui, verbose;
    const char* url;
};

class OptionsTest : public ::testing::TestWithParam<Case> {};

TEST_P(OptionsTest, Parses) {
    const Case& c = GetParam();
    // The program name goes first, as argv[0] does, so a row lists only the arguments.
    const auto options = zantero::parseLauncherOptions(QStringList{"zantero"} + c.args);
    EXPECT_EQ(options.server, c.server);
    EXPECT_EQ(options.client, c.client);
    EXPECT_EQ(options.imgui, c.imgui);
    EXPECT_EQ(options.verbose, c.verbose);
    EXPECT_EQ(options.url.toStdString(), c.url);
}

const Case kCases[] = {
    {{}, true, true, false, false, "tcp://localhost:"},
    {{"-s"}, true, false, false, false, "tcp://localhost:"},
    {{"-c"}, false, true, false, false, "tcp://localhost:"},
    {{"-s", "-c"}, true, true, false, false, "tcp://localhost:"},
    {{"-sc"}, true, true, false, false, "tcp://localhost:"},
    {{"-d"}, true, true, true, false, "tcp://localhost:"},
    {{"-s", "-d"}, true, false, true, false, "tcp://localhost:"},
    {{"-v"}, true, true, false, true, "tcp://localhost:"},
    {{"-c", "-p", "5555"}, false, true, false, false, "tcp://localhost:5555"},
    {{"-c", "-p", "tcp://localhost:6000"}, false, true, false, false, "tcp://localhost:6000"},
    {{"-c", "--port", "tcp://10.0.0.1:7"}, false, true, false, false, "tcp://10.0.0.1:7"},
    {{"-c", "-p", "TCP://x:1"}, false, true, false, false, "tcp://localhost:TCP://x:1"},
    {{"-c", "-p", "tcpish"}, false, true, false, false, "tcpish"},
    {{"-c", "-p"}, false, true, false, false, "tcp://localhost:"},
    {{"--unknown", "-c", "-v"}, false, true, false, true, "tcp://localhost:"},
    {{"-x", "-s"}, true, false, false, false, "tcp://localhost:"},
    {{"positional", "-s"}, true, false, false, false, "tcp://localhost:"},
    {{"--help"}, true, true, false, false, "tcp://localhost:"},
};

INSTANTIATE_TEST_SUITE_P(Table, OptionsTest, ::testing::ValuesIn(kCases));

}  // namespace
