// The ZeroMQ command client against Python panels: every frame of every sequence, time-outs, failures.
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "Helper.h"
#include "Package.h"
#include "PanelPackages.h"
#include "TestSupport.h"

using namespace std::chrono_literals;
using kdmtest::frame;
using kdmtest::frameWithNul;
using kdmtest::PanelPeer;
using Requests = std::vector<std::vector<QByteArray>>;

namespace {

// Collects the progress texts of one operation (called on the operation's thread).
struct ProgressLog {
    // Guards texts, because the callback appends on the operation's thread while get() reads from
    // the test thread.
    std::mutex mutex;
    std::vector<std::string> texts;
    // The returned callback captures this, so the ProgressLog must outlive every operation that
    // reports into it. The tests keep logs alive until the matching future is ready. Each text is
    // copied into a std::string at once, so the log never keeps the caller's pointer.
    Helper::Progress callback()
    {
        return [this](const char* text) {
            std::lock_guard lock(mutex);
            texts.emplace_back(text);
        };
    }
    // Returns a copy taken under the lock. A comparison therefore sees one consistent snapshot,
    // even if an operation could still append.
    std::vector<std::string> get()
    {
        std::lock_guard lock(mutex);
        return texts;
    }
};

// Expected payload of the second "sucmd" request of an image update: an activity start built from
// panel::kOtaPackage as package/package.MainActivity. It is a plain QByteArray, unlike the
// payloads the table builds with frameWithNul.
QByteArray otaStart()
{
    return QByteArray("su 0 am start -n ") + panel::kOtaPackage + "/" + panel::kOtaPackage + ".MainActivity";
}

// Writes bytes to name inside dir and returns the full path. An empty byte array gives the empty
// file that the unusable-package cases rely on.
QString writeFile(const QTemporaryDir& dir, const char* name, const QByteArray& bytes)
{
    const QString path = dir.filePath(QString::fromLatin1(name));
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    return path;
}

// Seconds between the arrivals of two consecutive requests at the panel.
struct Gap {
    // Lower bound on the gap. It is compared with 1 ms of slack, so a pause of exactly atLeast
    // seconds passes.
    double atLeast;
    double atMost;  // only for requests sent back to back; generous
};
// Used as atMost where the gap contains a deliberate pause, so only its lower end is checked.
constexpr double kUnbounded = std::numeric_limits<double>::infinity();

// One command under test. run calls one Helper method. frames lists the expected multipart
// requests in order. progress lists the expected texts, and a successful sequence ends with an
// empty one. gaps has one entry fewer than frames.
struct Case {
    const char* name;
    std::function<bool(Helper&, const std::string& endpoint, Helper::Progress)> run;
    Requests frames;
    std::vector<std::string> progress;
    std::vector<Gap> gaps;  // one per pair of consecutive requests
    double atLeast;         // seconds from the call to its return: every pause of the sequence
};

}  // namespace

// Every command runs once against its own PanelPeer, all at the same time on one Helper. Each is
// checked for its frames, progress, pauses and total duration. For install, the gap of at least 5
// s plus an atLeast of 7 s means another 2 s must pass after the reboot request before the call
// returns.
TEST(KdmHelper, EverySequenceFrameForFrame)
{
    QTemporaryDir dir;
    // 300000 bytes following the pattern i*7+3, truncated to char. A shortened, reordered or
    // re-encoded upload therefore differs from the expected frame.
    QByteArray package(300000, '\0');
    for (int i = 0; i < package.size(); ++i)
        package[i] = static_cast<char>(i * 7 + 3);
    const std::string packagePath = writeFile(dir, "app.apk", package).toStdString();
    // Passed to updateImage unchanged, and expected unchanged as the second frame of the "ota"
    // request.
    const std::string json = R"({"ip":"10.0.0.2","id":"kovbelin","pwd":"kovbelin","pollingFrequency":"0","autoDownload":"true"})";
    // Contains UTF-8 bytes, to show the user command and its progress text pass through byte for
    // byte.
    const std::string userLine = "ls -l /sdcard/K\xc3\xbc" "che";

    // Cases without gaps send a single request. "dialogs" sends two requests back to back, so its
    // gap is bounded above.
    const std::vector<Case> cases = {
        {"install",
         [&](Helper& h, const std::string& e, Helper::Progress p) { return h.updateApplication(packagePath, e, p); },
         {{frame("install"), package}, {frame("sucmd"), frameWithNul("su 0 reboot")}},
         {"reading apk", "upload and install apk", "rebooting", ""},
         {{5.0, kUnbounded}},
         7.0},
        {"image",
         [&](Helper& h, const std::string& e, Helper::Progress p) { return h.updateImage(json, e, p); },
         {{frame("ota"), QByteArray::fromStdString(json)}, {frame("sucmd"), otaStart()}},
         {"updating image", "configuring ota", "download and install image", ""},
         {{2.0, kUnbounded}},
         4.0},
        {"reboot", [](Helper& h, const std::string& e, Helper::Progress p) { return h.rebootPanel(e, p); },
         {{frame("sucmd"), frameWithNul("su 0 reboot")}},
         {"rebooting", ""},
         {},
         2.0},
        {"settings", [](Helper& h, const std::string& e, Helper::Progress p) { return h.openSettings(e, p); },
         {{frame("sucmd"), frame("am start -a android.settings.SETTINGS")}},
         {"open settings", ""},
         {},
         2.0},
        {"dialogs", [](Helper& h, const std::string& e, Helper::Progress p) { return h.closeDialogs(e, p); },
         {{frame("sucmd"), frame("killall com.android.settings")},
          {frame("sucmd"), QByteArray("killall ") + panel::kOtaPackage}},
         {"kill dialogs", ""},
         {{0.0, 1.5}},  // no pause between the two: far below the 2 s of a pause
         2.0},
        {"restart", [](Helper& h, const std::string& e, Helper::Progress p) { return h.restartApp(e, p); },
         {{frame("sucmd"), frameWithNul((std::string("su 0 killall ") + panel::kViewerPackage).c_str())}},
         {"restart Application", ""},
         {},
         2.0},
        {"user", [&](Helper& h, const std::string& e, Helper::Progress p) { return h.userCommand(e, userLine, p); },
         {{frame("sucmd"), frameWithNul(userLine.c_str())}},
         {userLine, ""},
         {},
         2.0},
        {"empty user command", [](Helper& h, const std::string& e, Helper::Progress p) { return h.userCommand(e, "", p); },
         {{frame("sucmd"), QByteArray(1, '\0')}},
         {"", ""},
         {},
         2.0},
    };

    // One Helper with a 10 s command time-out is shared by all cases. This checks that concurrent
    // operations on it do not mix their requests or progress.
    Helper helper(10s);
    // Each case talks to its own panel; they run side by side as the tool's tasks do.
    std::vector<std::unique_ptr<PanelPeer>> peers;
    // Kept in unique_ptr so the addresses captured by the callbacks stay valid while the vectors
    // grow.
    std::vector<std::unique_ptr<ProgressLog>> logs;
    std::vector<std::future<bool>> results;
    std::vector<double> took(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        peers.push_back(std::make_unique<PanelPeer>());
        logs.push_back(std::make_unique<ProgressLog>());
        // i, the endpoint and the progress callback are captured by value. Everything else is
        // captured by reference and outlives the tasks, because every future is waited on below.
        // took[i] is written only by its own task and read only after that future is ready.
        results.push_back(std::async(std::launch::async, [&, i, endpoint = peers.back()->endpoint(),
                                                          progress = logs.back()->callback()] {
            const double start = kdmtest::steadySeconds();
            const bool done = cases[i].run(helper, endpoint, progress);
            took[i] = kdmtest::steadySeconds() - start;
            return done;
        }));
    }
    // The wait is bounded at 120 s, so a stuck operation fails the test instead of hanging it.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_EQ(results[i].wait_for(120s), std::future_status::ready);
        EXPECT_TRUE(results[i].get());
        EXPECT_EQ(logs[i]->get(), cases[i].progress);
        // Waits until the peer has received as many requests as expected, then compares them frame
        // by frame.
        EXPECT_EQ(peers[i]->waitForRequests(cases[i].frames.size()), cases[i].frames);
        // The pauses, as lower bounds; the clock is the panel's and ours alike.
        EXPECT_GE(took[i], cases[i].atLeast - 0.001);
        const std::vector<double> arrived = peers[i]->arrivals();
        // arrivals() holds one time per request, so there is one more entry than gaps. A missing
        // or extra request stops this case here.
        ASSERT_EQ(arrived.size(), cases[i].gaps.size() + 1);
        for (std::size_t g = 0; g < cases[i].gaps.size(); ++g) {
            SCOPED_TRACE(g);
            // The 1 ms slack absorbs rounding between the two readings of the steady clock.
            EXPECT_GE(arrived[g + 1] - arrived[g], cases[i].gaps[g].atLeast - 0.001);
            EXPECT_LE(arrived[g + 1] - arrived[g], cases[i].gaps[g].atMost);
        }
    }
}

// The reply to "install" is delayed per command: 1.5 s for slow, 4 s for slower. patient waits up
// to 20 s for it and succeeds even though 1.5 s exceeds its 400 ms command time-out. impatient
// waits 1 s and gives up.
TEST(KdmHelper, InstallReplyHasItsOwnTimeOut)
{
    // The panel answers "install" only after the upload and its installation: later than the other
    // replies may take, within the install time-out; a panel that takes longer still fails.
    QTemporaryDir dir;
    const std::string path = writeFile(dir, "a.apk", QByteArray(400000, 'q')).toStdString();
    PanelPeer slow(PanelPeer::Mode::Reply, 120.0, {{"install", 1.5}});
    PanelPeer slower(PanelPeer::Mode::Reply, 120.0, {{"install", 4.0}});
    Helper patient(400ms, 20s);
    Helper impatient(400ms, 1s);
    ProgressLog slowLog, slowerLog;
    auto installed = std::async(std::launch::async, [&] {
        return patient.updateApplication(path, slow.endpoint(), slowLog.callback());
    });
    auto expired = std::async(std::launch::async, [&] {
        return impatient.updateApplication(path, slower.endpoint(), slowerLog.callback());
    });

    // The failing install ends after its one request, so no reboot follows. Its last progress text
    // is the no-answer text.
    ASSERT_EQ(expired.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(expired.get());
    EXPECT_EQ(slowerLog.get(), (std::vector<std::string>{"reading apk", "upload and install apk",
                                                          "cannot connect: panel does not answer"}));
    EXPECT_EQ(slower.requests().size(), 1u);

    // Once the reboot went out the install was answered; the last pause is cut short.
    EXPECT_EQ(slow.waitForRequests(2, 60s),
              (Requests{{frame("install"), QByteArray(400000, 'q')}, {frame("sucmd"), frameWithNul("su 0 reboot")}}));
    // The install was answered and the reboot sent, so shutdown only ends the closing pause early,
    // and the operation still returns true.
    patient.shutdown();
    ASSERT_EQ(installed.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(installed.get());
    EXPECT_EQ(slowLog.get(), (std::vector<std::string>{"reading apk", "upload and install apk", "rebooting", ""}));
}

// A peer that never replies: after 700 ms the command fails and reports kNoAnswer after its own
// text.
TEST(KdmHelper, UnansweredRequestExpiresAsFailure)
{
    PanelPeer silent(PanelPeer::Mode::Silent);
    Helper helper(700ms);
    ProgressLog log;
    EXPECT_FALSE(helper.openSettings(silent.endpoint(), log.callback()));
    EXPECT_EQ(log.get(), (std::vector<std::string>{"open settings", Helper::kNoAnswer}));
    EXPECT_EQ(silent.waitForRequests(1).size(), 1u);
}

// Both time-outs are 700 ms. The package frame must have arrived before the failure is reported.
TEST(KdmHelper, UnansweredInstallFailsAfterThePackageWentOut)
{
    QTemporaryDir dir;
    const std::string path = writeFile(dir, "a.apk", "PK-bytes").toStdString();
    PanelPeer silent(PanelPeer::Mode::Silent);
    Helper helper(700ms, 700ms);
    ProgressLog log;
    EXPECT_FALSE(helper.updateApplication(path, silent.endpoint(), log.callback()));
    EXPECT_EQ(log.get(),
              (std::vector<std::string>{"reading apk", "upload and install apk", Helper::kNoAnswer}));
    EXPECT_EQ(silent.waitForRequests(1), (Requests{{frame("install"), frame("PK-bytes")}}));
}

// A reboot returns true against a silent panel, because it does not wait for an answer.
TEST(KdmHelper, RebootWaitsForNoReply)
{
    PanelPeer silent(PanelPeer::Mode::Silent);
    Helper helper(700ms);
    ProgressLog log;
    EXPECT_TRUE(helper.rebootPanel(silent.endpoint(), log.callback()));
    EXPECT_EQ(log.get(), (std::vector<std::string>{"rebooting", ""}));
    EXPECT_EQ(silent.waitForRequests(1), (Requests{{frame("sucmd"), frameWithNul("su 0 reboot")}}));
}

// freePort gives a port with nobody listening, so the command fails with kCannotConnect instead of
// waiting out the time-out.
TEST(KdmHelper, NobodyListeningCannotConnect)
{
    Helper helper(500ms);
    ProgressLog log;
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(kdmtest::freePort());
    EXPECT_FALSE(helper.rebootPanel(endpoint, log.callback()));
    EXPECT_EQ(log.get(), (std::vector<std::string>{"rebooting", Helper::kCannotConnect}));
}

// Each malformed endpoint must fail in under a quarter of the 60 s time-out, which is 15 s. This
// shows the refusal comes from connecting, not from waiting.
TEST(KdmHelper, MalformedEndpointIsRefusedAtOnce)
{
    // The library refuses the endpoint when connecting; a time-out (which reports the same text) would
    // take the whole command time-out.
    const auto timeout = 60s;
    Helper helper(timeout);
    for (const char* endpoint : {"tcp://:", "tcp://127.0.0.1:", "tcp://:5555", "nonsense", ""}) {
        SCOPED_TRACE(endpoint);
        ProgressLog log;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(helper.restartApp(endpoint, log.callback()));
        EXPECT_LT(std::chrono::steady_clock::now() - start, timeout / 4);
        EXPECT_EQ(log.get(), (std::vector<std::string>{"restart Application", Helper::kCannotConnect}));
    }
}

// A missing file, an empty file and a directory each fail with one progress text and no socket
// traffic. The 300 ms sleep gives a stray request time to reach the peer.
TEST(KdmHelper, UnusablePackageOpensNoSocket)
{
    QTemporaryDir dir;
    const std::string empty = writeFile(dir, "empty.apk", "").toStdString();
    PanelPeer peer;
    Helper helper(2s);
    for (const std::string& path : {dir.filePath("missing.apk").toStdString(), empty, dir.path().toStdString()}) {
        SCOPED_TRACE(path);
        ProgressLog log;
        EXPECT_FALSE(helper.updateApplication(path, peer.endpoint(), log.callback()));
        EXPECT_EQ(log.get(), (std::vector<std::string>{"cannnot open firmareware file"}));
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(peer.requests().empty());
}

// The 10 min time-out ensures only shutdown can end the wait. The blocked call then throws
// zmq::error_t instead of returning false. The Helper is destroyed only after the future is done.
TEST(KdmHelper, ShutdownEndsABlockedOperation)
{
    PanelPeer silent(PanelPeer::Mode::Silent);
    auto helper = std::make_unique<Helper>(10min);
    ProgressLog log;
    auto result = std::async(std::launch::async, [&] { return helper->openSettings(silent.endpoint(), log.callback()); });
    ASSERT_EQ(silent.waitForRequests(1).size(), 1u);
    helper->shutdown();
    ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
    EXPECT_THROW(result.get(), zmq::error_t);
    helper.reset();
}

// stopAfter lies inside the pause that follows the first answer. That pause is 5 s for install, so
// the stop comes at 2.5 s, and 2 s for image, so the stop comes at 1.0 s. The operation must
// return false, report nothing more and send no second request.
TEST(KdmHelper, StopDuringAPauseSendsNothingMore)
{
    // The stop comes in the pause after the first request was answered: no progress, no request follows.
    QTemporaryDir dir;
    const std::string path = writeFile(dir, "a.apk", "PK").toStdString();
    const struct {
        const char* name;
        std::function<bool(Helper&, const std::string& endpoint, Helper::Progress)> run;
        std::vector<std::string> progress;
        double stopAfter;  // seconds after the request arrived: inside the pause that follows the answer
    } cases[] = {
        {"install, before the reboot",
         [&](Helper& h, const std::string& e, Helper::Progress p) { return h.updateApplication(path, e, p); },
         {"reading apk", "upload and install apk"},
         2.5},
        {"image, before the start command",
         [](Helper& h, const std::string& e, Helper::Progress p) { return h.updateImage("{}", e, p); },
         {"updating image", "configuring ota"},
         1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PanelPeer peer;
        Helper helper(10s);
        ProgressLog log;
        auto result = std::async(std::launch::async, [&, endpoint = peer.endpoint(), progress = log.callback()] {
            return c.run(helper, endpoint, progress);
        });
        ASSERT_EQ(peer.waitForRequests(1, 60s).size(), 1u);
        // The panel answers at once; by then the operation sits in its pause (5 s and 2 s).
        const double answered = peer.arrivals().at(0);
        // Polls the same steady clock that timestamped the arrival, so the stop lands at answered
        // + stopAfter.
        while (kdmtest::steadySeconds() < answered + c.stopAfter)
            std::this_thread::sleep_for(20ms);
        helper.shutdown();
        ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
        // Starts as true, so an outcome that is never assigned still fails EXPECT_FALSE.
        bool done = true;
        try {
            done = result.get();
        } catch (const zmq::error_t&) {
            done = false;  // only on a machine so slow that the answer was still on its way
        }
        EXPECT_FALSE(done);
        EXPECT_EQ(log.get(), c.progress);
        // What a released pause would have sent arrives at once; give it time to show.
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(peer.requests().size(), 1u);
    }
}

// After shutdown, a new call returns false without any progress text and without reaching the
// panel.
TEST(KdmHelper, ShutDownHelperStartsNothing)
{
    PanelPeer peer;
    Helper helper(10s);
    helper.shutdown();
    ProgressLog log;
    EXPECT_FALSE(helper.rebootPanel(peer.endpoint(), log.callback()));
    EXPECT_TRUE(log.get().empty());
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(peer.requests().empty());
}

// The fourth PanelPeer argument names the command after whose answer the peer stops listening. The
// install succeeds, the reboot cannot connect, and the operation throws RebootNotSent instead of
// returning false. The log ends with kCannotConnect and then kRebootNotSent.
TEST(KdmHelper, InstalledButTheRebootCannotBeSent)
{
    // The panel answers "install" and then nobody listens: the package is installed, the reboot
    // cannot go out; that is not "install failed".
    QTemporaryDir dir;
    const std::string path = writeFile(dir, "a.apk", "PK-bytes").toStdString();
    PanelPeer peer(PanelPeer::Mode::Reply, 120.0, {}, "install");
    Helper helper(1s, 60s);
    ProgressLog log;
    EXPECT_THROW(helper.updateApplication(path, peer.endpoint(), log.callback()), Helper::RebootNotSent);
    EXPECT_EQ(log.get(), (std::vector<std::string>{"reading apk", "upload and install apk", "rebooting",
                                                    Helper::kCannotConnect, Helper::kRebootNotSent}));
    EXPECT_EQ(peer.requests(), (Requests{{frame("install"), frame("PK-bytes")}}));
}

// A regular, non-empty file comes back whole in bytes, with an empty error.
TEST(KdmPackage, RegularNonEmptyFileReadInFull)
{
    QTemporaryDir dir;
    const QByteArray bytes(70000, 'x');
    const PackageRead read = readPackage(writeFile(dir, "p.apk", bytes).toStdString());
    ASSERT_TRUE(read.bytes);
    EXPECT_EQ(*read.bytes, bytes.toStdString());
    EXPECT_TRUE(read.error.empty());
}

// checkPackage and readPackage both name the reason, matched as a substring. readPackage then
// returns no bytes.
TEST(KdmPackage, UnusableFilesAreRefusedWithAReason)
{
    QTemporaryDir dir;
    const struct {
        std::string path;
        const char* reason;
    } cases[] = {
        {dir.filePath("none.apk").toStdString(), "not found"},
        {writeFile(dir, "empty.apk", "").toStdString(), "empty"},
        {dir.path().toStdString(), "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_NE(checkPackage(c.path).find(c.reason), std::string::npos);
        const PackageRead read = readPackage(c.path);
        EXPECT_FALSE(read.bytes);
        EXPECT_NE(read.error.find(c.reason), std::string::npos);
    }
}
