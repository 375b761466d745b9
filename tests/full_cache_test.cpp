// Every Qt program, on the X display with its cache folder on a full file system, shows its
// window, draws it and ends normally on SIGTERM: no cache the program or its graphics driver
// keeps there may end it.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

struct Program {
    const char* name;
    const char* command;  // the program and its arguments, quoted for the shell
};

void PrintTo(const Program& p, std::ostream* out) { *out << p.name; }

class FullCacheTest : public ::testing::TestWithParam<Program> {};

TEST_P(FullCacheTest, ShowsItsWindowAndEndsNormally) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    if (::geteuid() != 0 || std::system("unshare -m true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "a mount namespace of its own needs root";
    const fs::path work = fs::temp_directory_path() / ("lumeko-full-cache-" + std::to_string(::getpid()) + "-" +
                                                       GetParam().name);
    fs::remove_all(work);
    fs::create_directories(work);
    const std::string command = "timeout 120 unshare -m --propagation private sh '" FULL_CACHE_START "' '" +
                                work.string() + "' " + GetParam().command + " >'" + (work / "result").string() + "'";
    const int status = std::system(command.c_str());
    std::ifstream in(work / "result");
    std::stringstream result;
    result << in.rdbuf();
    std::ifstream logFile(work / "log");
    std::stringstream log;
    log << logFile.rdbuf();
    const std::string tail = log.str().substr(log.str().size() > 3000 ? log.str().size() - 3000 : 0);
    fs::remove_all(work);

    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run ended with " << status << "\n" << tail;
    EXPECT_NE(result.str().find("shown yes\n"), std::string::npos) << result.str() << tail;
    EXPECT_NE(result.str().find("status 0\n"), std::string::npos) << result.str() << tail;
}

const Program kPrograms[] = {
    {"zantero", "'" ZANTERO "'"},
    {"zantero_control", "'" ZANTERO_CONTROL "'"},
    {"zantero_designer", "'" ZANTERO_DESIGNER "'"},
    {"hollin", "'" HOLLIN "'"},
    {"kdm_tool_app", "'" KDM_TOOL_APP "'"},
};

INSTANTIATE_TEST_SUITE_P(Programs, FullCacheTest, ::testing::ValuesIn(kPrograms),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
