// Runs the launcher programs against a Python peer (WebSocket clients, a second zantero,
// signals); one test per scenario of peers/launcher_peer.py.
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

class ProgramTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ProgramTest, Passes) {
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    QProcess peer;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LSAN_OPTIONS", QStringLiteral("suppressions=") + LAUNCHER_LSAN_SUPPRESSIONS);
    peer.setProcessEnvironment(environment);
    peer.setProcessChannelMode(QProcess::MergedChannels);
    peer.start("/usr/bin/python3", {LAUNCHER_PEER, GetParam(), LAUNCHER_BIN_DIR, work.path()});
    ASSERT_TRUE(peer.waitForStarted(10000));
    const bool finished = peer.waitForFinished(400000);
    const std::string output = QString::fromUtf8(peer.readAll()).toStdString();
    if (!finished) peer.kill();
    ASSERT_TRUE(finished) << output;
    EXPECT_EQ(peer.exitStatus(), QProcess::NormalExit) << output;
    EXPECT_EQ(peer.exitCode(), 0) << output;
}

const char* const kScenarios[] = {
    "zantero_default",       "zantero_server_alone", "zantero_server_inspector", "zantero_inspector_port_taken",
    "zantero_inspectors",
    "zantero_two_processes", "zantero_client_endpoints", "control_inproc",        "control_no_selection",
    "control_url",           "control_port_taken",   "designer",
};

INSTANTIATE_TEST_SUITE_P(Launchers, ProgramTest, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
