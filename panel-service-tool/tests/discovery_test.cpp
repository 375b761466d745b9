// Discovery through the mDNS browser's scripted source: records merging into rows, removals, browse keys.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <lumeko/devices/mdns/Mdns.h>

#include "Discovery.h"
#include "ServiceModel.h"
#include "TestSupport.h"

using namespace std::chrono_literals;
using lumeko::devices::mdns::Mdns;
using lumeko::devices::mdns::MdnsAdapter;
using kdmtest::waitUntil;

namespace {

// One scripted record. A negative untilMs leaves out until_ms, so the record stays for the whole
// run. For example, at 0 and until 2500 it appears at start and is withdrawn after 2.5 s.
QJsonObject simService(const char* instance, const char* type, int port, int atMs, int untilMs,
                       QJsonObject txt = {})
{
    QJsonObject s{{"instance", instance}, {"type", type},  {"domain", "local"}, {"host", "panel.local"},
                  {"ip", "127.0.0.1"},   {"port", port},  {"interface", 1},    {"txt", txt},
                  {"at_ms", atMs}};
    if (untilMs >= 0)
        s.insert(QStringLiteral("until_ms"), untilMs);
    return s;
}

struct KdmDiscoveryTest : ::testing::Test {
    kdmtest::TemporarySettings settings;
    QString simFile;
    std::unique_ptr<Mdns> browser;
    std::unique_ptr<ServiceModel> model;
    DiscoveryConnections connections;

    void start(const QJsonArray& services)
    {
        // The script lives in the settings folder, so it goes away with the test's settings.
        simFile = settings.folder() + QStringLiteral("/mdns.json");
        QFile file(simFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(QJsonObject{{"services", services}}).toJson());
        file.close();
        startFrom(simFile);
    }
    // The tool's local address comes from the interface with this index.
    void startFrom(const QString& script, int localInterface = 1)
    {
        // Both variables are set before the browser is created below.
        qputenv("LUMEKO_MDNS_SIM", script.toLocal8Bit());
        // Never the host's daemon, whatever the browser falls back to.
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kdm-tool-test/bus");
        registerDiscoveryMetaTypes();
        InterfaceInfo eth;
        // The scripted records all use interface 1, the default here. Passing another index puts
        // the tool's address on a different interface from the panels.
        eth.index = localInterface;
        eth.running = true;
        eth.type = QNetworkInterface::Ethernet;
        eth.addresses = {QHostAddress(QStringLiteral("10.0.0.1"))};
        browser = std::make_unique<Mdns>();
        model = std::make_unique<ServiceModel>(browser.get(), QList<InterfaceInfo>{eth}, QStringLiteral("toolhost"));
        connections = connectDiscovery(*browser, model.get());
        model->browse();
    }
    void TearDown() override
    {
        // Disconnects first so no signal from the browser reaches the model while either is being
        // destroyed. The browser then goes before the model.
        connections.disconnect();
        browser.reset();
        model.reset();
        // Unset so the scripted source does not carry over into later tests in the same process.
        qunsetenv("LUMEKO_MDNS_SIM");
    }
    // The pointer points into the model's rows and can go stale when the rows change, so the tests
    // look it up again after each wait.
    const Service* row(const QString& name) const
    {
        for (const Service& s : model->rows()) {
            if (s.servicename == name)
                return &s;
        }
        return nullptr;
    }
};

}  // namespace

// The record conversions, tested without a browser.
TEST(KdmDiscoveryRecords, AddedAndRemovedRecordsBecomeServices)
{
    MdnsAdapter::Service added;
    // A UTF-8 instance name must arrive as the proper QString.
    added.instanceName = "K\xc3\xbc" "che 1";
    added.serviceType = "_rpanel._tcp.";
    added.domain = "local.";
    added.fullServiceName = "K\xc3\xbc" "che 1._rpanel._tcp.local.";
    added.ipAddress = "192.168.0.9";
    added.port = 8080;
    added.interfaceIndex = 4;
    added.txt = {{"deviceName", "Caf\xc3\xa9"}, {"version", "1.2"}};
    const Service s = serviceFromAdded(added);
    EXPECT_EQ(s.servicename, QStringLiteral(u"Küche 1"));
    EXPECT_EQ(s.fullservicename, QStringLiteral(u"Küche 1._rpanel._tcp.local."));
    EXPECT_EQ(s.ip, QStringLiteral("192.168.0.9"));
    EXPECT_EQ(s.port, QStringLiteral("8080"));
    EXPECT_EQ(s.interfaceindex, 4);
    EXPECT_EQ(s.txt.value(QStringLiteral("deviceName")), QStringLiteral(u"Café"));
    // The TXT entry deviceName does not fill name at this step.
    EXPECT_TRUE(s.name.isEmpty());
    EXPECT_TRUE(s.commandip.isEmpty());
    EXPECT_FALSE(s.selected);
    EXPECT_FALSE(s.task.valid());

    // A removal carries only the instance, type and domain. The full name is built as
    // instance.type.domain, with no address and interface 0.
    const Service r = serviceFromRemoved({"K\xc3\xbc" "che 1", "_bl._tcp.", "local."});
    EXPECT_EQ(r.fullservicename, QStringLiteral(u"Küche 1._bl._tcp.local."));
    EXPECT_EQ(r.servicename, QStringLiteral(u"Küche 1"));
    EXPECT_TRUE(r.ip.isEmpty());
    EXPECT_EQ(r.interfaceindex, 0);
}

TEST_F(KdmDiscoveryTest, PanelAndCommandRecordsMergeAndGo)
{
    // Timeline: Panel A's _rpanel record lives from 0 to 2500 ms and its _bl record from 150 ms
    // on. Panel B has only a _bl record, from 100 to 1200 ms. Amp's type is not browsed.
    start({simService("Panel A", "_rpanel._tcp", 8080, 0, 2500,
                      {{"deviceName", "K\xc3\xbc" "che"}, {"version", "3.2"}, {"image", "C1"}}),
           simService("Panel A", "_bl._tcp", 5555, 150, -1),
           simService("Panel B", "_bl._tcp", 5556, 100, 1200),
           simService("Amp", "_oca._tcp", 65032, 0, -1)});
    ASSERT_TRUE(waitUntil([&] { return row("Panel A") && row("Panel A")->updatable() && row("Panel B"); }));
    EXPECT_EQ(model->rowCount(), 2);  // "_oca._tcp" is not browsed by default
    const Service* a = row("Panel A");
    EXPECT_EQ(a->name, QStringLiteral(u"Küche"));
    // The version text joins the version and image TXT values as "3.2 (C1)".
    EXPECT_EQ(a->version(), QStringLiteral("3.2 (C1)"));
    EXPECT_EQ(a->ip, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(a->commandport, QStringLiteral("5555"));
    // The full name comes from the _bl record, not the _rpanel one.
    EXPECT_EQ(a->fullservicename, QStringLiteral("Panel A._bl._tcp.local."));

    // After Panel A's _rpanel record goes at 2.5 s, the row stays because of _bl. It loses its
    // address and version but keeps its name and stays updatable.
    ASSERT_TRUE(waitUntil([&] { return !row("Panel B"); }));  // its only record went away
    ASSERT_TRUE(waitUntil([&] { return row("Panel A")->ip.isEmpty(); }));
    a = row("Panel A");
    EXPECT_EQ(model->rowCount(), 1);
    EXPECT_EQ(a->name, QStringLiteral(u"Küche"));
    EXPECT_EQ(a->version(), QString());
    EXPECT_TRUE(a->updatable());
}

TEST_F(KdmDiscoveryTest, OptionalTypesFollowTheirSettingOnRestart)
{
    start({simService("Panel A", "_bl._tcp", 5555, 0, -1), simService("Amp", "_oca._tcp", 65032, 0, -1),
           simService("Wpn", "_wpn._tcp", 1, 0, -1), simService("Link", "_lumekolink._tcp", 2, 0, -1)});
    ASSERT_TRUE(waitUntil([&] { return row("Panel A") != nullptr; }));
    // Both a bool and the string "true" switch a type on.
    settings.set(QStringLiteral("_oca._tcp"), true);
    settings.set(QStringLiteral("_lumekolink._tcp"), QStringLiteral("true"));
    // restart reads the type settings again and browses anew.
    model->restart();
    ASSERT_TRUE(waitUntil([&] { return row("Amp") && row("Link"); }));
    EXPECT_FALSE(row("Amp")->updatable());
    EXPECT_EQ(row("Amp")->fullservicename, QStringLiteral("Amp._oca._tcp.local."));
    // A fixed 300 ms pause, because the condition is never true. It gives Wpn, still switched off,
    // time to appear if it wrongly were browsed.
    kdmtest::waitUntil([] { return false; }, 300ms);
    EXPECT_EQ(row("Wpn"), nullptr);
}

TEST_F(KdmDiscoveryTest, DebugLinesAndBrowseOrder)
{
    settings.set(QStringLiteral("_oca._tcp"), true);
    settings.set(QStringLiteral("_wpn._tcp"), true);
    settings.set(QStringLiteral("_lumekolink._tcp"), true);
    kdmtest::MessageCapture messages;
    // Listed against the browse order: the reports follow the order in which the types are asked for.
    start({simService("Link", "_lumekolink._tcp", 2, 0, -1), simService("Wpn", "_wpn._tcp", 1, 0, -1),
           simService("Amp", "_oca._tcp", 65032, 0, -1),
           simService("Panel", "_rpanel._tcp", 8080, 0, 400, {{"deviceName", "Lobby"}}),
           simService("Panel", "_bl._tcp", 5555, 0, -1)});
    // Four rows: Panel, Amp, Wpn and Link. The wait also covers the removal of Panel's _rpanel
    // record at 400 ms.
    ASSERT_TRUE(waitUntil([&] { return model->rowCount() == 4 && row("Panel") && row("Panel")->ip.isEmpty(); }));
    QStringList added, filled, removed;
    for (const QString& line : messages.messages()) {
        if (line.startsWith(QStringLiteral("added ")))
            added.append(line);
        else if (line.startsWith(QStringLiteral("------------>")))
            filled.append(line);
        else if (line.startsWith(QStringLiteral("removed ")))
            removed.append(line);
    }
    // The order is _bl, _rpanel, _oca, _wpn, _lumekolink, the browse order rather than the
    // script's order.
    EXPECT_EQ(added, (QStringList{"added Panel._bl._tcp.local. 127.0.0.1 5555",
                                  "added Panel._rpanel._tcp.local. 127.0.0.1 8080",
                                  "added Amp._oca._tcp.local. 127.0.0.1 65032", "added Wpn._wpn._tcp.local. 127.0.0.1 1",
                                  "added Link._lumekolink._tcp.local. 127.0.0.1 2"}))
        << added.join(QLatin1Char('\n')).toStdString();
    // The line for the _bl record shows empty text, 0 and empty address and port. The others show
    // the record's TXT name, interface, address, port and full name.
    EXPECT_EQ(filled, (QStringList{R"(------------> "" 0 "" "" "Panel._bl._tcp.local.")",
                                   R"(------------> "Lobby" 1 "127.0.0.1" "8080" "Panel._rpanel._tcp.local.")",
                                   R"(------------> "" 1 "127.0.0.1" "65032" "Amp._oca._tcp.local.")",
                                   R"(------------> "" 1 "127.0.0.1" "1" "Wpn._wpn._tcp.local.")",
                                   R"(------------> "" 1 "127.0.0.1" "2" "Link._lumekolink._tcp.local.")"}))
        << filled.join(QLatin1Char('\n')).toStdString();
    // Only the _rpanel record was withdrawn. The others have no end time.
    EXPECT_EQ(removed, QStringList{"removed Panel._rpanel._tcp.local."});
}

TEST_F(KdmDiscoveryTest, ExampleFileShowsReachablePanels)
{
    // On a machine whose local address comes from whatever interface: the example's panels are usable.
    startFrom(kdmtest::testsDir() + QStringLiteral("/../../examples/simulators/panels-mdns.json"), 2);
    ASSERT_TRUE(waitUntil([&] { return row("Panel A") && row("Panel A")->updatable() && row("Panel B"); }));
    for (const Service& panel : model->rows()) {
        SCOPED_TRACE(panel.servicename.toStdString());
        EXPECT_EQ(panel.busy.toStdString(), "");
    }
}
