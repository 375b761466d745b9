// Discovery through a real avahi-daemon (inside the namespace the test driver makes): a panel that
// announces both services becomes one row, takes a command, and goes when it withdraws.
#include <QProcess>

#include <gtest/gtest.h>

#include <lumeko/devices/mdns/Mdns.h>

#include "Discovery.h"
#include "ServiceModel.h"
#include "TestSupport.h"

using namespace std::chrono_literals;
using kdmtest::waitUntil;

namespace {

// avahi-publish announcing one service for as long as the object lives.
class Publisher {
public:
    // avahi-publish -s takes the name, the type, the port and then any TXT entries, in that order.
    explicit Publisher(const QStringList& arguments)
    {
        // avahi-publish's error output goes to the test log, while its standard output stays in
        // the pipe.
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral("avahi-publish"), QStringList{QStringLiteral("-s")} + arguments);
        process_.waitForStarted(10000);
    }
    ~Publisher() { stop(); }
    bool running() const { return process_.state() == QProcess::Running; }
    void stop()
    {
        if (process_.state() == QProcess::NotRunning)
            return;
        // Asks politely first so avahi-publish can end by itself. It is killed only if it is still
        // there after 10 s.
        process_.terminate();
        if (!process_.waitForFinished(10000)) {
            process_.kill();
            process_.waitForFinished(10000);
        }
    }

private:
    QProcess process_;
};

}  // namespace

TEST(KdmAvahi, PanelIsListedCommandedAndRemoved)
{
    // This test must use the real daemon. With the variable set, the browser would read the
    // scripted source instead.
    ASSERT_FALSE(qEnvironmentVariableIsSet("LUMEKO_MDNS_SIM"));
    kdmtest::TemporarySettings settings;
    registerDiscoveryMetaTypes();
    kdmtest::PanelPeer panel;

    lumeko::devices::mdns::Mdns browser;
    ServiceModel model(&browser, {}, QStringLiteral("toolhost"));
    DiscoveryConnections connections = connectDiscovery(browser, &model);
    model.browse();

    // Both records use the same instance name but different types, and must merge into one row.
    // The _rpanel record carries the TXT name and version, the _bl record the peer's command port.
    Publisher panelService({QStringLiteral("Panel N"), QStringLiteral("_rpanel._tcp"), QStringLiteral("8080"),
                            QStringLiteral("deviceName=Foyer"), QStringLiteral("version=4.0")});
    Publisher commandService({QStringLiteral("Panel N"), QStringLiteral("_bl._tcp"), panel.portText()});
    ASSERT_TRUE(panelService.running());
    ASSERT_TRUE(commandService.running());

    // The two records resolve separately, so the test waits until the row is updatable and has an
    // address.
    ASSERT_TRUE(waitUntil([&] {
        return model.rowCount() == 1 && model.rows().at(0).updatable() && !model.rows().at(0).ip.isEmpty();
    }, 60s));
    const Service& row = model.rows().at(0);
    EXPECT_EQ(row.servicename, QStringLiteral("Panel N"));
    EXPECT_EQ(row.name, QStringLiteral("Foyer"));
    EXPECT_EQ(row.version(), QStringLiteral("4.0"));
    EXPECT_EQ(row.commandport, panel.portText());

    // The announced command endpoint reaches the panel.
    model.onUserSelect(QStringLiteral("Panel N"), true);
    // Runs one command on the ticked row. The peer must then have seen exactly the sucmd frame
    // followed by the settings command.
    model.openSettings();
    EXPECT_TRUE(waitUntil([&] { return model.rows().at(0).idle(); }, 60s));
    EXPECT_EQ(panel.waitForRequests(1),
              (std::vector<std::vector<QByteArray>>{{kdmtest::frame("sucmd"),
                                                     kdmtest::frame("am start -a android.settings.SETTINGS")}}));

    // Withdrawing both records must empty the model. The wait is generous because removals travel
    // through the daemon.
    panelService.stop();
    commandService.stop();
    EXPECT_TRUE(waitUntil([&] { return model.rowCount() == 0; }, 60s));
    // Disconnects before the browser and model go out of scope.
    connections.disconnect();
}
