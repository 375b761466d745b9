// Runs one scenario of a Python peer script in peers/ against the launcher programs and turns
// its exit status into the test's result: 0 passed, 77 skipped (the scenario cannot run here),
// anything else failed with the peer's output.
#pragma once

#include <iostream>
#include <string>

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <gtest/gtest.h>

inline void runPeerScenario(const char* script, const char* scenario) {
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    QProcess peer;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("LSAN_OPTIONS", QStringLiteral("suppressions=") + LAUNCHER_LSAN_SUPPRESSIONS);
    // Sanitized programs need more memory: the hostile peers allow for it.
    environment.insert("LAUNCHER_SANITIZED", LAUNCHER_SANITIZED ? "1" : "0");
    // Preloaded where a program is to linger at the end of its exit.
    environment.insert("TERMINATION_LINGER", TERMINATION_LINGER);
    peer.setProcessEnvironment(environment);
    peer.setProcessChannelMode(QProcess::MergedChannels);
    peer.start("/usr/bin/python3", {QStringLiteral(LAUNCHER_PEER_DIR "/") + script, scenario, LAUNCHER_BIN_DIR,
                                    work.path()});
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
