// The window on a real X server: two simulated panels listed as the user sees them, saved as a screenshot.
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <lumeko/client/LDpi.h>
#include <lumeko/devices/mdns/Mdns.h>

#include "Discovery.h"
#include "FilterProxyModel.h"
#include "ServiceModel.h"
#include "TestSupport.h"

using kdmtest::waitUntil;

namespace {

QJsonObject simService(const char* instance, const char* type, int port, QJsonObject txt)
{
    return {{"instance", instance}, {"type", type}, {"domain", "local"}, {"host", "panel.local"},
            {"ip", "127.0.0.1"},   {"port", port}, {"interface", 0},    {"txt", txt}, {"at_ms", 0}};
}

// Every item the user can see, through the visual tree (table cells have no object parent).
QList<QQuickItem*> visibleItems(QQuickItem* root)
{
    QList<QQuickItem*> items;
    for (QQuickItem* child : root->childItems()) {
        if (!child->isVisible())
            continue;
        items.append(child);
        items.append(visibleItems(child));
    }
    return items;
}

QStringList visibleTexts(QQuickWindow* window)
{
    QStringList texts;
    for (QQuickItem* item : visibleItems(window->contentItem())) {
        if (item->inherits("QQuickText"))
            texts.append(item->property("text").toString());
    }
    return texts;
}

// A button (shown or not) with the text.
bool userCommandButtonShows(QQuickWindow* window, const QString& text)
{
    QQuickItem* button = window->findChild<QQuickItem*>(QStringLiteral("userCommandButton"));
    return button && button->property("visible").toBool() && button->property("text").toString() == text;
}

int visibleCheckBoxes(QQuickWindow* window)
{
    int count = 0;
    for (QQuickItem* item : visibleItems(window->contentItem())) {
        if (item->inherits("QQuickCheckBox"))
            ++count;
    }
    return count;
}

}  // namespace

namespace {

// The program's objects and window, over a simulated mDNS script.
struct ToolWindow {
    std::unique_ptr<lumeko::devices::mdns::Mdns> browser;
    std::unique_ptr<ServiceModel> model;
    std::unique_ptr<FilterProxyModel> proxy;
    std::unique_ptr<QQmlApplicationEngine> engine;
    DiscoveryConnections connections;
    QQuickWindow* window = nullptr;

    ToolWindow(const QString& folder, const QJsonArray& services)
    {
        const QString simFile = folder + QStringLiteral("/mdns.json");
        QFile sim(simFile);
        sim.open(QIODevice::WriteOnly);
        sim.write(QJsonDocument(QJsonObject{{"services", services}}).toJson());
        sim.close();
        qputenv("LUMEKO_MDNS_SIM", simFile.toLocal8Bit());
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kdm-tool-test/bus");

        // Once per process, as the program does at its start.
        static const bool registered = [] {
            registerDiscoveryMetaTypes();
            qmlRegisterSingletonType<lumeko::client::LDpi>("KDMTool", 1, 0, "LDpi",
                                                           &lumeko::client::LDpi::singletonProvider);
            QQuickStyle::setStyle(QStringLiteral("Basic"));
            return true;
        }();
        Q_UNUSED(registered);

        InterfaceInfo eth;
        eth.index = 0;
        eth.running = true;
        eth.type = QNetworkInterface::Ethernet;
        eth.addresses = {QHostAddress(QStringLiteral("192.168.1.50"))};
        browser = std::make_unique<lumeko::devices::mdns::Mdns>();
        model = std::make_unique<ServiceModel>(browser.get(), QList<InterfaceInfo>{eth}, QStringLiteral("toolhost"));
        proxy = std::make_unique<FilterProxyModel>();
        proxy->setSourceModel(model.get());
        proxy->setFilterRole(ServiceModel::ServiceNameRole);
        proxy->setSortRole(ServiceModel::ServiceNameRole);

        engine = std::make_unique<QQmlApplicationEngine>();
        engine->rootContext()->setContextProperty(QStringLiteral("filterModel"), proxy.get());
        engine->rootContext()->setContextProperty(QStringLiteral("myModel"), model.get());
        engine->load(QUrl(QStringLiteral("qrc:/main.qml")));
        if (engine->rootObjects().size() == 1)
            window = qobject_cast<QQuickWindow*>(engine->rootObjects().first());
        connections = connectDiscovery(*browser, model.get());
        model->browse();
    }
    ~ToolWindow()
    {
        // The program's order: window, browser, proxy, model.
        engine.reset();
        connections.disconnect();
        browser.reset();
        proxy.reset();
        model.reset();
        qunsetenv("LUMEKO_MDNS_SIM");
    }
};

}  // namespace

TEST(KdmWindow, ListsTwoSimulatedPanels)
{
    kdmtest::TemporarySettings settings;
    ToolWindow tool(settings.folder(),
                    QJsonArray{simService("Panel A", "_rpanel._tcp", 8080,
                                          {{"deviceName", "Lobby"}, {"version", "2.1"}, {"image", "B7"}}),
                               simService("Panel A", "_bl._tcp", 5555, {}),
                               simService("Panel B", "_rpanel._tcp", 8081,
                                          {{"deviceName", "K\xc3\xbc" "che"}, {"version", "1.9"}})});
    QQuickWindow* window = tool.window;
    ServiceModel* model = tool.model.get();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->title(), QStringLiteral("KDM1 Service Tool"));

    QObject* table = window->findChild<QObject*>(QStringLiteral("tableView"));
    ASSERT_NE(table, nullptr);
    const QStringList wanted = {"Panel A", "Panel B", "Lobby", QStringLiteral(u"Küche"), "2.1 (B7)", "1.9",
                                "Panels found: ", "2", "192.168.1.50", "Service", "State"};
    EXPECT_TRUE(waitUntil([&] {
        const QStringList texts = visibleTexts(window);
        for (const QString& text : wanted) {
            if (!texts.contains(text))
                return false;
        }
        return table->property("rows").toInt() == 2 && model->rows().size() == 2 && model->rows().at(0).updatable();
    })) << visibleTexts(window).join(QStringLiteral(" | ")).toStdString();
    // Only the panel with a command service can be ticked.
    EXPECT_EQ(visibleCheckBoxes(window), 1);
    // The advanced row starts hidden; without a marker file and a user command it holds only "Restart App".
    QQuickItem* advanced = window->findChild<QQuickItem*>(QStringLiteral("advancedRow"));
    ASSERT_NE(advanced, nullptr);
    EXPECT_FALSE(advanced->isVisible());
    EXPECT_FALSE(window->findChild<QQuickItem*>(QStringLiteral("imageUpdateButton"))->property("visible").toBool());
    EXPECT_FALSE(window->findChild<QQuickItem*>(QStringLiteral("userCommandButton"))->property("visible").toBool());
    EXPECT_FALSE(window->findChild<QQuickItem*>(QStringLiteral("ftpstatus"))->property("visible").toBool());

    // A ticked panel with a status text, as during an install.
    model->onUserSelect(QStringLiteral("Panel A"), true);
    model->entryUpdated(QStringLiteral("Panel A"), QStringLiteral("upload and install apk"));
    EXPECT_TRUE(waitUntil([&] {
        const QStringList texts = visibleTexts(window);
        return texts.contains(QStringLiteral(u"\u2714")) && texts.contains(QStringLiteral("upload and install apk"));
    })) << visibleTexts(window).join(QStringLiteral(" | ")).toStdString();

    waitUntil([] { return false; }, std::chrono::milliseconds(300));  // let the last frame render
    const QImage shot = window->grabWindow();
    ASSERT_FALSE(shot.isNull());
    EXPECT_TRUE(shot.save(QStringLiteral(KDM_SCREENSHOT)));
    // Something is drawn: the picture is not one colour.
    const QRgb corner = shot.pixel(0, 0);
    bool varied = false;
    for (int y = 0; y < shot.height() && !varied; y += 7) {
        for (int x = 0; x < shot.width() && !varied; x += 7)
            varied = shot.pixel(x, y) != corner;
    }
    EXPECT_TRUE(varied);
}

TEST(KdmWindow, ImageServerFailureIsShown)
{
    kdmtest::TemporarySettings settings;
    QTcpServer occupant;
    ASSERT_TRUE(occupant.listen(QHostAddress::LocalHost, 0));
    settings.set(QStringLiteral("FtpPort"), occupant.serverPort());
    settings.set(QStringLiteral("UserDefinedCommand"), QStringLiteral("logcat -d"));
    ToolWindow tool(settings.folder(), QJsonArray{});
    ASSERT_NE(tool.window, nullptr);
    const QString status = QStringLiteral("Image server: port %1 cannot be opened").arg(occupant.serverPort());
    EXPECT_TRUE(waitUntil([&] { return visibleTexts(tool.window).contains(status); }))
        << visibleTexts(tool.window).join(QStringLiteral(" | ")).toStdString();
    EXPECT_TRUE(visibleTexts(tool.window).contains(QStringLiteral("0")));  // no panels
    // The user command button appears once the advanced row is opened.
    EXPECT_FALSE(userCommandButtonShows(tool.window, QStringLiteral("logcat -d")));
    tool.window->findChild<QQuickItem*>(QStringLiteral("advancedRow"))->setVisible(true);
    EXPECT_TRUE(userCommandButtonShows(tool.window, QStringLiteral("logcat -d")));
}
