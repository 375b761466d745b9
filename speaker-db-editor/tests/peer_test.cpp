// Runs the editor program against real peers written in Python (a WebSocket client
// speaking the web channel's protocol, headless Chromium); one test per scenario.
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

struct Scenario {
    const char* script;
    const char* name;
    // Run in a network of its own whose TCP buffers are 4 MB at most: what one read of a flood
    // brings grows with them, and machines set them differently (this one to 32 MB).
    bool smallTcpBuffers = false;
};

// The peer's command, in a network namespace of its own with small TCP buffers when asked.
QStringList peerCommand(const Scenario& scenario, const QString& work) {
    QStringList command{"/usr/bin/python3", QString(HOLLIN_PEER_DIR) + "/" + scenario.script, HOLLIN_PROGRAM,
                        scenario.name, work, HOLLIN_WEB_DIR};
    if (!scenario.smallTcpBuffers) return command;
    return QStringList{"/usr/bin/unshare", "-n", "/bin/sh", "-c",
                       "ip link set lo up && echo '4096 131072 4194304' > /proc/sys/net/ipv4/tcp_rmem && "
                       "echo '4096 16384 4194304' > /proc/sys/net/ipv4/tcp_wmem && exec \"$0\" \"$@\""} +
           command;
}

class PeerTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(PeerTest, Passes) {
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    QProcess peer;
    peer.setProcessChannelMode(QProcess::MergedChannels);
#ifdef HOLLIN_HTTP_SERVER
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOLLIN_HTTP_SERVER", HOLLIN_HTTP_SERVER);
    peer.setProcessEnvironment(env);
#endif
    if (GetParam().smallTcpBuffers && geteuid() != 0) GTEST_SKIP() << "a network namespace of its own needs root";
    QStringList command = peerCommand(GetParam(), work.path());
    const QString program = command.takeFirst();
    peer.start(program, command);
    ASSERT_TRUE(peer.waitForStarted(10000));
    const bool finished = peer.waitForFinished(280000);
    const QString output = QString::fromUtf8(peer.readAll());
    if (!finished) peer.kill();
    ASSERT_TRUE(finished) << output.toStdString();
    EXPECT_EQ(peer.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(peer.exitCode(), 0) << output.toStdString();
}

const Scenario kScenarios[] = {
    {"headless_peer.py", "protocol"},      {"headless_peer.py", "bad_frames"}, {"headless_peer.py", "two_connections"},
    {"headless_peer.py", "origins"},       {"headless_peer.py", "caps"},       {"headless_peer.py", "command_line"},
    {"headless_peer.py", "port_in_use"},   {"chromium_peer.py", "page"},       {"chromium_peer.py", "foreign_origin"},
    {"devices_peer.py", "change_sets"},    {"devices_peer.py", "commands"},    {"devices_peer.py", "two_browsers"},
    {"devices_peer.py", "leave_while_signalling"}, {"chromium_peer.py", "devices_page"},
    {"hostile_peer.py", "never_reads"},    {"hostile_peer.py", "log_flood"},   {"hostile_peer.py", "silent"},
    {"hostile_peer.py", "unfinished"},     {"hostile_peer.py", "file_caps"},   {"hostile_peer.py", "wrong_types"},
    {"hostile_peer.py", "call_flood", true},
    {"hostile_peer.py", "call_then_close"}, {"hostile_peer.py", "bad_envelopes"}, {"hostile_peer.py", "object_name"},
};

INSTANTIATE_TEST_SUITE_P(Hollin, PeerTest, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
