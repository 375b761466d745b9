// Runs zantero against the peers of peers/bounds_peer.py: the line endpoint's connection cap,
// line time-out and recovery from running out of descriptors, a flood from one peer, SIGTERM
// under a backlog, and a good client's own answer while other peers pipeline large replies;
// the own clients of zantero -c and zantero-control -u against a server that sends without
// end. One test per scenario; a peer that exits with 77 cannot run its scenario here: skipped.
#include <iostream>

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

class BoundsTest : public ::testing::TestWithParam<const char*> {};

TEST_P(BoundsTest, Passes) {
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    QProcess peer;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LSAN_OPTIONS", QStringLiteral("suppressions=") + LAUNCHER_LSAN_SUPPRESSIONS);
    environment.insert("LAUNCHER_SANITIZED", LAUNCHER_SANITIZED ? "1" : "0");
    peer.setProcessEnvironment(environment);
    peer.setProcessChannelMode(QProcess::MergedChannels);
    peer.start("/usr/bin/python3", {QStringLiteral(LAUNCHER_PEER_DIR "/bounds_peer.py"), GetParam(),
                                    LAUNCHER_BIN_DIR, work.path()});
    ASSERT_TRUE(peer.waitForStarted(10000));
    const bool finished = peer.waitForFinished(400000);
    const std::string output = QString::fromUtf8(peer.readAll()).toStdString();
    if (!finished) peer.kill();
    ASSERT_TRUE(finished) << output;
    ASSERT_EQ(peer.exitStatus(), QProcess::NormalExit) << output;
    if (peer.exitCode() == 77) GTEST_SKIP() << output;
    EXPECT_EQ(peer.exitCode(), 0) << output;
    std::cout << output;
}

INSTANTIATE_TEST_SUITE_P(Zantero, BoundsTest,
                         ::testing::Values("zantero_lnp_cap_and_timeout", "zantero_lnp_descriptors", "zantero_flood",
                                           "zantero_sigterm_backlog", "zantero_own_answer_under_flood",
                                           "zantero_client_line_cap",
                                           "control_client_frame_cap"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
