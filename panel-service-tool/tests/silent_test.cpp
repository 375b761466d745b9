// The "updateApk" mode inside the program: command line, target matching and every exit status.
#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "ServiceModel.h"
#include "SilentUpdate.h"
#include "TestSupport.h"

using namespace std::chrono_literals;
using kdmtest::commandRecord;
using kdmtest::frame;
using kdmtest::frameWithNul;
using kdmtest::PanelPeer;
using kdmtest::panelRecord;
using kdmtest::waitUntil;

// Only the exact, case-sensitive word updateApk with both a name and a package selects the silent
// mode, and a fifth argument is ignored. In a panel name, the first "._rpanel." becomes "._bl.",
// for example X._rpanel._rpanel → X._bl._rpanel, while a name already in _bl form and non-ASCII
// characters stay as they are.
TEST(KdmSilentCommandLine, Forms)
{
    const struct {
        QStringList arguments;
        bool silent;
        const char* name;
    } cases[] = {
        {{"kdm", "updateApk", "P._rpanel._tcp.local."}, false, ""},
        {{"kdm", "updateAPK", "P._rpanel._tcp.local.", "a.apk"}, false, ""},
        {{"kdm", "--updateApk", "P._rpanel._tcp.local.", "a.apk"}, false, ""},
        {{"kdm", "updateApk", "P._rpanel._tcp.local.", "a.apk"}, true, "P._bl._tcp.local."},
        {{"kdm", "updateApk", "P._bl._tcp.local.", "a.apk", "more"}, true, "P._bl._tcp.local."},
        {{"kdm", "updateApk", "X._rpanel._rpanel._tcp.local.", "a.apk"}, true, "X._bl._rpanel._tcp.local."},
        {{"kdm", "updateApk", "K\u00fcche._rpanel._tcp.local.", "a.apk"}, true, "K\u00fcche._bl._tcp.local."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const auto request = parseSilentCommandLine(c.arguments);
        ASSERT_EQ(request.has_value(), c.silent);
        if (request) {
            EXPECT_EQ(request->servicename, QString::fromUtf8(c.name));
            // The package path is the fourth argument exactly as given, without being resolved.
            EXPECT_EQ(request->packagePath, c.arguments.at(3));
        }
    }
}

namespace {

// The members are held in unique_ptrs so that a test can rebuild the model or the update in the
// middle of a run.
struct KdmSilentTest : ::testing::Test {
    kdmtest::TemporarySettings settings;
    std::unique_ptr<ServiceModel> model;
    std::unique_ptr<SilentUpdate> silent;
    std::unique_ptr<QSignalSpy> finished;

    // The model sees a single running Ethernet interface with address 10.0.0.1.
    void make()
    {
        InterfaceInfo eth;
        eth.index = 1;
        eth.running = true;
        eth.type = QNetworkInterface::Ethernet;
        eth.addresses = {QHostAddress(QStringLiteral("10.0.0.1"))};
        model.reset();  // the old model's image server frees its port first
        model = std::make_unique<ServiceModel>(nullptr, QList<InterfaceInfo>{eth}, QStringLiteral("toolhost"));
    }
    void start(const QString& package, std::chrono::milliseconds appearLimit = 20s)
    {
        // The target is given in its command-service (_bl) form. By default the panel has 20 s to
        // appear.
        silent = std::make_unique<SilentUpdate>(
            *model, SilentRequest{QStringLiteral("Panel A._bl._tcp.local."), package}, appearLimit);
        // The spy is attached before start(), so an emission from inside start() is counted too.
        finished = std::make_unique<QSignalSpy>(silent.get(), &SilentUpdate::finished);
        silent->start();
    }
    QString package(const QByteArray& bytes)
    {
        // Each call writes the same file and replaces its earlier contents.
        const QString path = settings.folder() + QStringLiteral("/kiosk.apk");
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
        return path;
    }
    // The panel service is announced first, then the command service on the peer's port, in the
    // same order as a real announcement.
    void announce(const PanelPeer& peer)
    {
        model->addService(panelRecord(QStringLiteral("Panel A"), QStringLiteral("127.0.0.1"), QStringLiteral("80"), 1, {}));
        model->addService(commandRecord(QStringLiteral("Panel A"), QStringLiteral("127.0.0.1"), peer.portText()));
    }
    // Returns -100 when finished has not been emitted within the limit, which differs from every
    // status checked. It also requires exactly one emission and returns that emission's first
    // argument.
    int exitStatus(std::chrono::milliseconds limit = 60s)
    {
        if (!waitUntil([&] { return finished->count() > 0; }, limit))
            return -100;
        EXPECT_EQ(finished->count(), 1);
        return finished->first().first().toInt();
    }
};

}  // namespace

TEST_F(KdmSilentTest, InstallsWhenTheCommandServiceAppears)
{
    make();
    PanelPeer peer;
    start(package("APK-BYTES"));
    model->addService(panelRecord(QStringLiteral("Panel A"), QStringLiteral("127.0.0.1"), QStringLiteral("80"), 1, {}));
    // The predicate is always false, so this only keeps events flowing for 200 ms.
    kdmtest::waitUntil([] { return false; }, 200ms);
    EXPECT_TRUE(peer.requests().empty());  // the panel service alone starts nothing
    model->addService(commandRecord(QStringLiteral("Panel A"), QStringLiteral("127.0.0.1"), peer.portText()));
    // The row is busy right after addService returns, so the install begins as the command service
    // is added.
    EXPECT_FALSE(model->rows().at(0).idle());  // the row shows the install as busy
    EXPECT_EQ(exitStatus(), SilentUpdate::Installed);
    EXPECT_EQ(peer.waitForRequests(2), (std::vector<std::vector<QByteArray>>{
                                           {frame("install"), frame("APK-BYTES")},
                                           {frame("sucmd"), frameWithNul("su 0 reboot")}}));
    // The folder and name of the package are not stored.
    EXPECT_EQ(openSettings()->value(QStringLiteral("FirmwareFile")).toString(), QString());
}

TEST_F(KdmSilentTest, RelativePackagePathStaysRelative)
{
    make();
    PanelPeer peer;
    const QString previous = QDir::currentPath();
    // The relative path below is resolved against this folder until the working directory is
    // restored.
    QDir::setCurrent(settings.folder());
    QDir().mkpath(QStringLiteral("apks"));
    QFile file(QStringLiteral("apks/rel.apk"));
    file.open(QIODevice::WriteOnly);
    file.write("REL");
    file.close();
    start(QStringLiteral("apks/rel.apk"));
    announce(peer);
    // The model keeps the relative folder "apks" as given, not an absolute path.
    EXPECT_EQ(model->firmwareFolder(), QStringLiteral("apks"));
    EXPECT_EQ(model->firmwareFileName(), QStringLiteral("rel.apk"));
    EXPECT_EQ(exitStatus(), SilentUpdate::Installed);
    QDir::setCurrent(previous);
    EXPECT_EQ(peer.waitForRequests(1).at(0).at(1), QByteArray("REL"));
}

TEST_F(KdmSilentTest, MissingOrEmptyPackageFailsAtOnce)
{
    make();
    // Two cases: a file that does not exist and a zero-byte file. Each start() replaces the
    // previous update and its spy.
    for (const QString& path : {settings.folder() + QStringLiteral("/none.apk"), package(QByteArray())}) {
        start(path);
        EXPECT_EQ(exitStatus(), SilentUpdate::PackageUnusable);
        // An empty target means a later announcement can no longer start an install.
        EXPECT_EQ(model->silentTarget(), QString());
    }
}

TEST_F(KdmSilentTest, PackageGoneWhenThePanelAppears)
{
    make();
    PanelPeer peer;
    const QString path = package("X");
    start(path);
    // The file vanishes after start() but before the panel appears, so the package is checked
    // again at that moment.
    QFile::remove(path);
    announce(peer);
    EXPECT_EQ(exitStatus(), SilentUpdate::PackageUnusable);
    EXPECT_TRUE(peer.requests().empty());
}

TEST_F(KdmSilentTest, PanelThatNeverAppears)
{
    make();
    // The panel gets only 300 ms to appear, and nothing announces it.
    start(package("X"), 300ms);
    EXPECT_EQ(exitStatus(), SilentUpdate::PanelNotFound);
    EXPECT_EQ(model->silentTarget(), QString());
}

TEST_F(KdmSilentTest, PanelThatNeverAnswers)
{
    // With a silent peer, the install waits for an answer for only 800 ms.
    settings.set(QStringLiteral("InstallTimeoutMs"), 800);
    make();
    PanelPeer peer(PanelPeer::Mode::Silent);
    start(package("X"));
    announce(peer);
    EXPECT_EQ(exitStatus(), SilentUpdate::InstallFailed);
    EXPECT_EQ(model->rows().at(0).busy, QString::fromLatin1(Helper::kNoAnswer));
}

TEST_F(KdmSilentTest, InstalledButNotRebootedHasItsOwnStatus)
{
    settings.set(QStringLiteral("CommandTimeoutMs"), 1000);
    settings.set(QStringLiteral("InstallTimeoutMs"), 60000);
    make();
    // The peer answers the install and then is gone, so the reboot command cannot be delivered.
    PanelPeer peer(PanelPeer::Mode::Reply, 120.0, {}, "install");
    start(package("X"));
    announce(peer);
    // The capture is made before waiting, because the message is logged while exitStatus()
    // processes events.
    kdmtest::MessageCapture messages;
    EXPECT_EQ(exitStatus(), SilentUpdate::InstalledNotRebooted);
    EXPECT_TRUE(messages.contains(QStringLiteral("updateApk: installed on Panel A._bl._tcp.local., but the reboot "
                                                 "could not be sent; reboot the panel to use it, exit status 7")))
        << messages.messages().join(QLatin1Char('\n')).toStdString();
    // The row's text is polled, because it may change only after finished has been seen.
    EXPECT_TRUE(kdmtest::waitUntil(
        [&] { return model->rows().at(0).busy == QString::fromLatin1(Helper::kRebootNotSent); }, 10s));
    EXPECT_EQ(peer.requests().size(), 1u);
}

TEST_F(KdmSilentTest, BusyPanelFailsAtOnce)
{
    // A ten-minute command timeout keeps the first command pending for the whole test.
    settings.set(QStringLiteral("CommandTimeoutMs"), 600000);
    make();
    PanelPeer peer(PanelPeer::Mode::Silent);
    model->addService(commandRecord(QStringLiteral("Panel A"), QStringLiteral("127.0.0.1"), peer.portText()));
    // Selecting the panel and opening its settings sends a request that the silent peer never
    // answers, so the row stays busy.
    model->onUserSelect(QStringLiteral("Panel A"), true);
    model->openSettings();
    ASSERT_EQ(peer.waitForRequests(1).size(), 1u);
    start(package("X"));
    announce(peer);
    // A 5 s limit shows that the failure comes without waiting for any timeout.
    EXPECT_EQ(exitStatus(5s), SilentUpdate::InstallNotStarted);
}

TEST_F(KdmSilentTest, OnlyTheFirstAnnouncementStartsAnInstall)
{
    make();
    PanelPeer peer;
    start(package("ONCE"));
    announce(peer);
    // The second identical announcement must not start a second install.
    announce(peer);
    // The install ends while no event is handled (as when the window closes just then): its outcome counts.
    model->rows().at(0).task.wait();
    // With loop exit code 0 but the outcome already known, the outcome is returned, not
    // Interrupted.
    EXPECT_EQ(silent->exitStatus(0), SilentUpdate::Installed);
    EXPECT_EQ(finished->count(), 1);
    // Exactly two requests, install and reboot, show that only one install ran.
    EXPECT_EQ(peer.waitForRequests(2).size(), 2u);
}

TEST_F(KdmSilentTest, EndedBeforeTheOutcomeIsNeverSuccess)
{
    // The event loop ends with 0 when the window is closed or "Quit" pressed, and on SIGINT/SIGTERM.
    PanelPeer peer(PanelPeer::Mode::Reply, 120.0, {{"install", 30.0}});
    const struct {
        const char* name;
        bool panelAppears;
        int loopExitCode;
        int status;
    } cases[] = {
        {"while the panel is awaited", false, 0, SilentUpdate::Interrupted},
        {"during the install", true, 0, SilentUpdate::Interrupted},
        {"window not loaded", false, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The spy is released before the update it watches.
        finished.reset();
        silent.reset();
        make();
        start(package("X"));
        if (c.panelAppears) {
            announce(peer);
            ASSERT_FALSE(model->rows().at(0).idle());
        }
        kdmtest::MessageCapture messages;
        // The status is logged as well as returned, for both 0 and -1.
        EXPECT_EQ(silent->exitStatus(c.loopExitCode), c.status);
        EXPECT_TRUE(messages.contains(QStringLiteral("updateApk: ended before the update finished, exit status %1")
                                          .arg(c.status)));
        // Ending early emits no finished; the status comes only from exitStatus().
        EXPECT_EQ(finished->count(), 0);
        // Nothing reacts any more: a late announcement starts no install.
        EXPECT_EQ(model->silentTarget(), QString());
    }
}

TEST_F(KdmSilentTest, OutcomeIsTheExitStatus)
{
    make();
    start(settings.folder() + QStringLiteral("/none.apk"));
    ASSERT_EQ(exitStatus(), SilentUpdate::PackageUnusable);
    // The emitted status and exitStatus(0) agree once the outcome is known.
    EXPECT_EQ(silent->exitStatus(0), SilentUpdate::PackageUnusable);
}
