// The panel commands through the model, against Python panels: targets, busy rows, progress in the rows.
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QUrl>

#include <gtest/gtest.h>

#include "PanelPackages.h"
#include "ServiceModel.h"
#include "TestSupport.h"

using namespace std::chrono_literals;
using kdmtest::commandRecord;
using kdmtest::frame;
using kdmtest::frameWithNul;
using kdmtest::PanelPeer;
using kdmtest::panelRecord;
using kdmtest::removalRecord;
using kdmtest::waitUntil;
using Requests = std::vector<std::vector<QByteArray>>;

namespace {

// Each test builds a model with no browser and feeds it records by hand, with PanelPeer objects
// acting as the panels' command services.
struct KdmCommandsTest : ::testing::Test {
    kdmtest::TemporarySettings settings;
    std::unique_ptr<ServiceModel> model;

    void make()
    {
        InterfaceInfo eth;
        eth.index = 2;
        eth.running = true;
        eth.type = QNetworkInterface::Ethernet;
        eth.addresses = {QHostAddress(QStringLiteral("10.9.8.7"))};
        // The old model is destroyed before the new one is built, so its shutdown ends before the
        // new one starts.
        model.reset();
        model = std::make_unique<ServiceModel>(nullptr, QList<InterfaceInfo>{eth}, QStringLiteral("toolhost"));
    }
    // A ticked panel whose command service is the peer.
    void addPanel(const QString& name, const PanelPeer& peer, bool tick = true)
    {
        // Two records with the same name merge into one row. The panel record supplies version 1.0
        // and the command record supplies the peer's port.
        model->addService(panelRecord(name, QStringLiteral("127.0.0.1"), QStringLiteral("80"), 2,
                                      {{QStringLiteral("version"), QStringLiteral("1.0")}}));
        model->addService(commandRecord(name, QStringLiteral("127.0.0.1"), peer.portText()));
        if (tick)
            model->onUserSelect(name, true);
    }
    int row(const QString& name) const
    {
        for (int i = 0; i < model->rows().size(); ++i) {
            if (model->rows().at(i).servicename == name)
                return i;
        }
        return -1;
    }
    QString busy(const QString& name) const { return model->rows().at(row(name)).busy; }
    bool idle(const QString& name) const { return model->rows().at(row(name)).idle(); }
    // Waits until the row's task has ended and its last progress text has arrived.
    bool finished(const QString& name, const QString& lastText)
    {
        return waitUntil([&] { return idle(name) && busy(name) == lastText; }, 60s);
    }
    // The file name is always the same, so each call overwrites the previous package.
    QString writePackage(const QByteArray& bytes)
    {
        const QString folder = settings.folder() + QStringLiteral("/apks");
        QDir().mkpath(folder);
        QFile file(folder + QStringLiteral("/viewer.apk"));
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
        return file.fileName();
    }
};

}  // namespace

TEST_F(KdmCommandsTest, InstallGoesToEveryTickedIdlePanel)
{
    make();
    PanelPeer a, b, unticked;
    addPanel(QStringLiteral("A"), a);
    addPanel(QStringLiteral("B"), b);
    addPanel(QStringLiteral("C"), unticked, false);
    // 200000 bytes: the panel must receive the package's raw bytes as the install frame's second
    // part.
    const QByteArray package(200000, 'z');
    model->setFirmwarefile(QUrl::fromLocalFile(writePackage(package)).toString());
    model->updateApplication();
    // A is busy right after the call, so the tasks start at once. Unticked C stays idle and its
    // peer receives nothing.
    EXPECT_FALSE(idle(QStringLiteral("A")));
    EXPECT_TRUE(idle(QStringLiteral("C")));
    EXPECT_TRUE(finished(QStringLiteral("A"), QString()));
    EXPECT_TRUE(finished(QStringLiteral("B"), QString()));
    const Requests expected = {{frame("install"), package}, {frame("sucmd"), frameWithNul("su 0 reboot")}};
    EXPECT_EQ(a.waitForRequests(2), expected);
    EXPECT_EQ(b.waitForRequests(2), expected);
    EXPECT_TRUE(unticked.requests().empty());
}

TEST_F(KdmCommandsTest, UnusablePackageIsReportedAndContactsNoPanel)
{
    make();
    PanelPeer a;
    addPanel(QStringLiteral("A"), a);
    // Two failing cases: an empty package, and a package removed after it was chosen. Both must
    // give the same row text and a log line, and reach no panel.
    for (const QByteArray& content : {QByteArray(), QByteArray("gone")}) {
        const QString path = writePackage(content);
        model->setFirmwarefile(QUrl::fromLocalFile(path).toString());
        if (!content.isEmpty())
            QFile::remove(path);
        kdmtest::MessageCapture messages;
        model->updateApplication();
        EXPECT_TRUE(idle(QStringLiteral("A")));
        EXPECT_EQ(busy(QStringLiteral("A")), QStringLiteral("cannnot open firmareware file"));
        EXPECT_TRUE(messages.contains(QStringLiteral("package")));
        // Ticks A again before the second case.
        model->onUserSelect(QStringLiteral("A"), true);
    }
    // Gives any stray request time to reach the peer before the check that none arrived.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(a.requests().empty());
}

TEST_F(KdmCommandsTest, ImageUpdateAnnouncesAddressAndAccount)
{
    // The quote in the user name checks that the image-update JSON escapes it, giving img\"user.
    settings.set(QStringLiteral("FtpUser"), QStringLiteral("img\"user"));
    make();
    PanelPeer a;
    addPanel(QStringLiteral("A"), a);
    model->updateImage();
    EXPECT_TRUE(finished(QStringLiteral("A"), QString()));
    // The activity is named by the package twice: package/package.MainActivity.
    const QByteArray start = QByteArray("su 0 am start -n ") + panel::kOtaPackage + "/" + panel::kOtaPackage +
                             ".MainActivity";
    EXPECT_EQ(a.waitForRequests(2),
              (Requests{{frame("ota"), frame(R"({"ip":"10.9.8.7","id":"img\"user","pwd":"kovbelin",)"
                                             R"("pollingFrequency":"0","autoDownload":"true"})")},
                        {frame("sucmd"), start}}));
}

TEST_F(KdmCommandsTest, RebootEmptiesTheVersionAtOnce)
{
    make();
    PanelPeer a;
    addPanel(QStringLiteral("A"), a);
    EXPECT_EQ(model->data(model->index(0, 0), ServiceModel::VersionRole).toString(), QStringLiteral("1.0"));
    kdmtest::MessageCapture messages;
    model->rebootPanel();
    // The version is emptied synchronously, before the reboot task ends.
    EXPECT_EQ(model->data(model->index(0, 0), ServiceModel::VersionRole).toString(), QString());
    EXPECT_TRUE(finished(QStringLiteral("A"), QString()));
    EXPECT_EQ(a.waitForRequests(1), (Requests{{frame("sucmd"), frameWithNul("su 0 reboot")}}));
    EXPECT_TRUE(messages.contains(QStringLiteral("rebootPanel A rebooting")));
}

TEST_F(KdmCommandsTest, ShellCommandsAndUtf8UserCommand)
{
    settings.set(QStringLiteral("UserDefinedCommand"), QStringLiteral(u"touch /sdcard/Küche"));
    make();
    // A command as a member pointer, with the exact frames its peer must receive.
    struct Case {
        void (ServiceModel::*command)();
        Requests frames;
    };
    // closeDialogs is the only case here that sends two requests.
    const Case cases[] = {
        {&ServiceModel::openSettings, {{frame("sucmd"), frame("am start -a android.settings.SETTINGS")}}},
        {&ServiceModel::closeDialogs,
         {{frame("sucmd"), frame("killall com.android.settings")},
          {frame("sucmd"), QByteArray("killall ") + panel::kOtaPackage}}},
        {&ServiceModel::restartApp,
         {{frame("sucmd"), frameWithNul((std::string("su 0 killall ") + panel::kViewerPackage).c_str())}}},
        {&ServiceModel::userCommand, {{frame("sucmd"), frameWithNul("touch /sdcard/K\xc3\xbc" "che")}}},
    };
    std::vector<std::unique_ptr<PanelPeer>> peers;
    // Each case gets its own peer and panel. clearAll followed by ticking one row makes each
    // command reach exactly that panel. All commands run at the same time and are checked
    // afterwards.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        peers.push_back(std::make_unique<PanelPeer>());
        const QString name = QStringLiteral("P%1").arg(i);
        addPanel(name, *peers.back());
        model->clearAll();
        model->onUserSelect(name, true);
        (model.get()->*cases[i].command)();
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(finished(QStringLiteral("P%1").arg(i), QString()));
        EXPECT_EQ(peers[i]->waitForRequests(cases[i].frames.size()), cases[i].frames);
    }
}

TEST_F(KdmCommandsTest, BusyPanelIsLeftOutAndAnUnansweredOneTimesOut)
{
    // A 1500 ms time-out lets the unanswered request end within the test.
    settings.set(QStringLiteral("CommandTimeoutMs"), 1500);
    make();
    PanelPeer silent(PanelPeer::Mode::Silent);
    addPanel(QStringLiteral("A"), silent);
    model->openSettings();
    ASSERT_EQ(silent.waitForRequests(1).size(), 1u);
    model->restartApp();  // A still waits for its answer: left out
    // After the time-out the row shows the no-answer text. Still only one request arrived, so
    // restartApp was never sent.
    EXPECT_TRUE(finished(QStringLiteral("A"), QString::fromLatin1(Helper::kNoAnswer)));
    EXPECT_EQ(silent.requests().size(), 1u);
}

TEST_F(KdmCommandsTest, TickedRowWithoutCommandServiceCannotConnect)
{
    make();
    PanelPeer a;
    addPanel(QStringLiteral("A"), a);
    // Removing the _bl record keeps the row, because its panel record remains, but leaves it
    // without a command endpoint.
    model->removeService(removalRecord(QStringLiteral("A"), "_bl._tcp."));
    ASSERT_EQ(model->rowCount(), 1);
    model->openSettings();
    EXPECT_TRUE(finished(QStringLiteral("A"), QStringLiteral("cannot connect")));
}

TEST_F(KdmCommandsTest, NothingTickedNothingStarts)
{
    make();
    PanelPeer a;
    addPanel(QStringLiteral("A"), a, false);
    model->setFirmwarefile(QUrl::fromLocalFile(writePackage("PK")).toString());
    // All seven commands run with nothing ticked. None may start a task or empty the version.
    for (auto command : {&ServiceModel::updateApplication, &ServiceModel::updateImage, &ServiceModel::rebootPanel,
                         &ServiceModel::restartApp, &ServiceModel::openSettings, &ServiceModel::closeDialogs,
                         &ServiceModel::userCommand}) {
        (model.get()->*command)();
        EXPECT_FALSE(model->rows().at(0).task.valid());
    }
    EXPECT_EQ(model->data(model->index(0, 0), ServiceModel::VersionRole).toString(), QStringLiteral("1.0"));
}

TEST_F(KdmCommandsTest, RemovingABusyRowDoesNotWaitForItsTask)
{
    // Ten minutes, so the task cannot end by its time-out during the test.
    settings.set(QStringLiteral("CommandTimeoutMs"), 600000);
    make();
    PanelPeer silent(PanelPeer::Mode::Silent);
    addPanel(QStringLiteral("A"), silent);
    model->openSettings();
    ASSERT_EQ(silent.waitForRequests(1).size(), 1u);
    // A copy of the future, which outlives the row it came from.
    const std::shared_future<bool> task = model->rows().at(0).task;
    model->removeService(removalRecord(QStringLiteral("A"), "_rpanel._tcp."));
    model->removeService(removalRecord(QStringLiteral("A"), "_bl._tcp."));
    EXPECT_EQ(model->rowCount(), 0);
    // Had the removal waited, the task would have ended (it can only end by the time-out or the shut-down).
    EXPECT_NE(task.wait_for(0s), std::future_status::ready);
    model.reset();  // shuts the context down and waits for the task
    EXPECT_EQ(task.wait_for(0s), std::future_status::ready);
    // The task ends by throwing the zmq error raised when the context is shut down.
    EXPECT_THROW(task.get(), zmq::error_t);
}

TEST_F(KdmCommandsTest, ProgressReachesTheRowInOrder)
{
    make();
    PanelPeer a;
    addPanel(QStringLiteral("A"), a);
    QStringList seen;
    // dataChanged fires more often than the text changes, so only distinct successive texts are
    // recorded.
    QObject::connect(model.get(), &QAbstractItemModel::dataChanged, [&] {
        const QString text = model->rows().at(0).busy;
        if (seen.isEmpty() || seen.last() != text)
            seen.append(text);
    });
    model->setFirmwarefile(QUrl::fromLocalFile(writePackage("PK\x03\x04")).toString());
    model->updateApplication();
    EXPECT_TRUE(finished(QStringLiteral("A"), QString()));
    // The install runs through its phases in order and ends with an empty text.
    EXPECT_EQ(seen, (QStringList{"reading apk", "upload and install apk", "rebooting", ""}));
}
