// The headless editor run as a service: stopped by SIGTERM or SIGINT through its normal
// shut-down (also while it starts, headless or with its window, while a file dialog is open or
// after its client left it open, keeping the remembered folder, and after a client asked for
// file dialogs without end), still serving while connections that never finish a handshake
// flood it under a low descriptor limit, and under a file-size limit a save past it refused
// while it serves on. Driven by a Python peer.
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

class HeadlessProgramTest : public ::testing::TestWithParam<const char*> {};

TEST_P(HeadlessProgramTest, Passes) {
#if HOLLIN_SANITIZED
    // The sanitizers check memory through a pipe of their own: with no descriptor left they
    // report every first-time type check as a fault.
    if (QString(GetParam()) == "silent_flood_few_descriptors") GTEST_SKIP() << "needs descriptors the sanitizers take";
    // The window's web engine keeps allocations of its own to the end of the process, which the
    // leak check reports; the window runs in the display tests, outside the sanitizer build.
    if (QString(GetParam()) == "signal_at_start_window") GTEST_SKIP() << "the web engine's memory is reported as leaked";
#endif
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    QProcess peer;
    peer.setProcessChannelMode(QProcess::MergedChannels);
    peer.start("/usr/bin/python3",
               {QString(HOLLIN_PEER_DIR) + "/service_peer.py", HOLLIN_PROGRAM, GetParam(), work.path()});
    ASSERT_TRUE(peer.waitForStarted(10000));
    const bool finished = peer.waitForFinished(280000);
    if (!finished) peer.kill();
    const QString output = QString::fromUtf8(peer.readAll());
    ASSERT_TRUE(finished) << output.toStdString();
    EXPECT_EQ(peer.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(peer.exitCode(), 0) << output.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Hollin, HeadlessProgramTest,
                         ::testing::Values("sigterm", "sigint", "signal_at_start", "signal_at_start_window",
                                           "silent_flood", "silent_flood_few_descriptors", "open_dialog_client_gone",
                                           "save_dialog_client_gone", "open_dialog_at_signal",
                                           "save_dialog_at_signal", "dialog_flood", "file_size_limit"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
