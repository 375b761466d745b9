// The window on a real X server: simulated panels listed as the user sees them (with screenshots), header
// columns resized by dragging, the update page and "Quit".
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QQmlProperty>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <gtest/gtest.h>

#include <lumeko/client/LDpi.h>
#include <lumeko/devices/mdns/Mdns.h>

#include "Discovery.h"
#include "FilterProxyModel.h"
#include "ServiceModel.h"
#include "TestSupport.h"

using kdmtest::waitUntil;

namespace {

// Builds one entry of the simulated mDNS script. Host, domain, interface 0 and a zero time are the
// same for every entry, so only instance, type, port and TXT record differ. One instance name
// under two service types, as "Panel A" in the first test, still counts as one panel: three
// entries there give two rows.
QJsonObject simService(const char* instance, const char* type, int port, QJsonObject txt)
{
    return {{"instance", instance}, {"type", type}, {"domain", "local"}, {"host", "panel.local"},
            {"ip", "127.0.0.1"},   {"port", port}, {"interface", 0},    {"txt", txt}, {"at_ms", 0}};
}

// Every item the user can see, through the visual tree (table cells have no object parent).
QList<QQuickItem*> visibleItems(QQuickItem* root)
{
    // Walks depth first. A hidden item is skipped together with its whole subtree, because nothing
    // under it is shown either.
    QList<QQuickItem*> items;
    for (QQuickItem* child : root->childItems()) {
        if (!child->isVisible())
            continue;
        items.append(child);
        items.append(visibleItems(child));
    }
    return items;
}

// Keeps duplicates and tree order. The tests use it both as a wait condition and, joined with " |
// ", as the failure message.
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
    // Looks the button up by objectName among the window's object children, not the visual tree.
    // It is false when no such item exists, when it is hidden, or when its text differs.
    QQuickItem* button = window->findChild<QQuickItem*>(QStringLiteral("userCommandButton"));
    return button && button->property("visible").toBool() && button->property("text").toString() == text;
}

// The first test expects 1 here with two panels listed, one check box per panel that has a command
// service.
int visibleCheckBoxes(QQuickWindow* window)
{
    int count = 0;
    for (QQuickItem* item : visibleItems(window->contentItem())) {
        if (item->inherits("QQuickCheckBox"))
            ++count;
    }
    return count;
}

// The item a table view shows in the cell (pooled delegates stay visible, but are not in a cell).
QQuickItem* cellItem(QObject* view, int column, int row)
{
    QQuickItem* item = nullptr;
    // Calls the table's itemAtCell by name. QPoint holds (column, row) in that order, and the
    // result stays null when no item is loaded in that cell.
    QMetaObject::invokeMethod(view, "itemAtCell", Q_RETURN_ARG(QQuickItem*, item), Q_ARG(QPoint, QPoint(column, row)));
    return item;
}

QQuickItem* resizerOf(QQuickItem* headerCell)
{
    // Only direct children of the header cell are searched, so the resizer must sit straight
    // inside the cell's delegate.
    for (QQuickItem* child : headerCell->childItems()) {
        if (child->objectName() == QStringLiteral("columnResizer"))
            return child;
    }
    return nullptr;
}

QQuickItem* visibleText(QQuickWindow* window, const QString& text)
{
    // Returns the first match in tree order. The tests click a button through its label, so the
    // label's centre must lie inside the button.
    for (QQuickItem* item : visibleItems(window->contentItem())) {
        if (item->inherits("QQuickText") && item->property("text").toString() == text)
            return item;
    }
    return nullptr;
}

QPoint centreOf(QQuickItem* item)
{
    // Scene coordinates of a QQuickWindow are its window coordinates, which QTest's mouse
    // functions expect. toPoint rounds half pixels.
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
}

// Presses at the point, moves by dx in small steps and releases, as a hand does.
void drag(QQuickWindow* window, QPoint from, int dx)
{
    QTest::mousePress(window, Qt::LeftButton, {}, from);
    // Six moves with integer division: dx 60 visits 10, 20, ... 60 and dx -300 visits -50 ...
    // -300, so the last move always lands on the full offset.
    const int steps = 6;
    for (int i = 1; i <= steps; ++i) {
        QTest::mouseMove(window, from + QPoint(dx * i / steps, 0));
        // Delivers each move before the next, so the resizer's drag handling sees every
        // intermediate position rather than one jump.
        QCoreApplication::processEvents();
    }
    // Released exactly at the final offset, so the width the resizer settles on matches dx.
    QTest::mouseRelease(window, Qt::LeftButton, {}, from + QPoint(dx, 0));
}

// Records what the desktop would open.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    // Every URL handed to open, in call order. The last test expects exactly one.
    QList<QUrl> opened;
public slots:
    // Must stay a slot named "open": QDesktopServices::setUrlHandler invokes it by that name.
    void open(const QUrl& url) { opened.append(url); }
};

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

    // Writes the script and sets LUMEKO_MDNS_SIM before the browser is created below, so the Mdns
    // object is built with the simulated services. The system bus address points at a socket path
    // that does not exist.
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

        // The one network interface the model is given. Its index 0 matches the "interface" of
        // every simulated entry, and its address is among the texts the first test expects.
        InterfaceInfo eth;
        eth.index = 0;
        eth.running = true;
        eth.type = QNetworkInterface::Ethernet;
        eth.addresses = {QHostAddress(QStringLiteral("192.168.1.50"))};
        browser = std::make_unique<lumeko::devices::mdns::Mdns>();
        model = std::make_unique<ServiceModel>(browser.get(), QList<InterfaceInfo>{eth}, QStringLiteral("toolhost"));
        proxy = std::make_unique<FilterProxyModel>();
        // Filtering and sorting both use the service name, so rows are ordered by instance name.
        proxy->setSourceModel(model.get());
        proxy->setFilterRole(ServiceModel::ServiceNameRole);
        proxy->setSortRole(ServiceModel::ServiceNameRole);

        engine = std::make_unique<QQmlApplicationEngine>();
        // Context properties are set before load, so main.qml's bindings find both models when its
        // objects are created.
        engine->rootContext()->setContextProperty(QStringLiteral("filterModel"), proxy.get());
        engine->rootContext()->setContextProperty(QStringLiteral("myModel"), model.get());
        engine->load(QUrl(QStringLiteral("qrc:/main.qml")));
        // window stays null unless main.qml yields exactly one root object, which is why every
        // test first asserts it is not null.
        if (engine->rootObjects().size() == 1)
            window = qobject_cast<QQuickWindow*>(engine->rootObjects().first());
        // Connected before browse(), so the browser's first results already reach the model.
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
        // Cleared so a later ToolWindow only sees the script it writes itself.
        qunsetenv("LUMEKO_MDNS_SIM");
    }
};

}  // namespace

TEST(KdmWindow, ListsTwoSimulatedPanels)
{
    kdmtest::TemporarySettings settings;
    // Three entries give two panels: Panel A has a _rpanel service with TXT data and a _bl command
    // service, while Panel B has only _rpanel. The UTF-8 bytes spell the same name expected as
    // "Küche" below.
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
    // "2.1 (B7)" is Panel A's version with its image in brackets; Panel B has no image, so its
    // version "1.9" shows alone. "2" is the panel count.
    const QStringList wanted = {"Panel A", "Panel B", "Lobby", QStringLiteral(u"Küche"), "2.1 (B7)", "1.9",
                                "Panels found: ", "2", "192.168.1.50", "Service", "State"};
    EXPECT_TRUE(waitUntil([&] {
        const QStringList texts = visibleTexts(window);
        for (const QString& text : wanted) {
            if (!texts.contains(text))
                return false;
        }
        // Row 0 is updatable only once Panel A's _bl service has been joined to it, so the wait
        // covers that merge too.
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
    // The image server listens on the loopback address (the tests' setting), where no panel looks.
    EXPECT_TRUE(visibleTexts(window).contains(
        QStringLiteral("Image server: listens on 127.0.0.1 port %1, but panels fetch images from port 21 of "
                       "\"192.168.1.50\"")
            .arg(ToolSettings::read().ftpPort)))
        << visibleTexts(window).join(QStringLiteral(" | ")).toStdString();

    // A ticked panel with a status text, as during an install.
    model->onUserSelect(QStringLiteral("Panel A"), true);
    // Sets the status text a running install would show; the ✔ checked next shows the selection
    // made on the line above.
    model->entryUpdated(QStringLiteral("Panel A"), QStringLiteral("upload and install apk"));
    EXPECT_TRUE(waitUntil([&] {
        const QStringList texts = visibleTexts(window);
        return texts.contains(QStringLiteral(u"\u2714")) && texts.contains(QStringLiteral("upload and install apk"));
    })) << visibleTexts(window).join(QStringLiteral(" | ")).toStdString();

    waitUntil([] { return false; }, std::chrono::milliseconds(300));  // let the last frame render
    const QImage shot = window->grabWindow();
    ASSERT_FALSE(shot.isNull());
    // Saved where the build's KDM_SCREENSHOT points.
    EXPECT_TRUE(shot.save(QStringLiteral(KDM_SCREENSHOT)));
    // Something is drawn: the picture is not one colour.
    const QRgb corner = shot.pixel(0, 0);
    bool varied = false;
    // Samples every 7th pixel in both directions and stops at the first one that differs from the
    // top-left corner.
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
    // Port 0 lets the system pick a free port; that port is then configured as the image server's,
    // so the server finds it taken. occupant must live until the test ends.
    ASSERT_TRUE(occupant.listen(QHostAddress::LocalHost, 0));
    settings.set(QStringLiteral("FtpPort"), occupant.serverPort());
    settings.set(QStringLiteral("UserDefinedCommand"), QStringLiteral("logcat -d"));
    ToolWindow tool(settings.folder(), QJsonArray{});
    ASSERT_NE(tool.window, nullptr);
    const QString status = QStringLiteral("Image server: port %1 cannot be opened").arg(occupant.serverPort());
    EXPECT_TRUE(waitUntil([&] { return visibleTexts(tool.window).contains(status); }))
        << visibleTexts(tool.window).join(QStringLiteral(" | ")).toStdString();
    // With an empty script the panel count reads "0".
    EXPECT_TRUE(visibleTexts(tool.window).contains(QStringLiteral("0")));  // no panels
}

TEST(KdmWindow, AdvancedButtonOffersTheImageUpdateOnlyWithTheMarker)
{
    kdmtest::TemporarySettings settings;
    settings.set(QStringLiteral("UserDefinedCommand"), QStringLiteral("logcat -d"));
    ToolWindow tool(settings.folder(), QJsonArray{});
    QQuickWindow* window = tool.window;
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    QQuickItem* row = window->findChild<QQuickItem*>(QStringLiteral("advancedRow"));
    ASSERT_NE(row, nullptr);
    // Toggles the advanced row and waits until its visibility flips. An ASSERT inside the lambda
    // only leaves the lambda, and the test goes on.
    const auto pressAdvanced = [&] {
        QQuickItem* button = visibleText(window, QStringLiteral("Advanced ..."));
        ASSERT_NE(button, nullptr);
        const bool wasOpen = row->isVisible();
        QTest::mouseClick(window, Qt::LeftButton, {}, centreOf(button));
        ASSERT_TRUE(waitUntil([&] { return row->isVisible() != wasOpen; }, std::chrono::seconds(10)));
    };
    const auto shows = [&](const char* text) { return visibleText(window, QString::fromUtf8(text)) != nullptr; };
    const QString marker = imageMarkerFile(ToolSettings::read().imageFolder);
    // The marker must be absent at the start, or the first part would already see the image
    // update.
    ASSERT_FALSE(QFile::exists(marker));

    // Without the marker file: the row opens with "Restart App" and the user command only.
    EXPECT_FALSE(shows("Restart App"));
    EXPECT_FALSE(userCommandButtonShows(window, QStringLiteral("logcat -d")));
    pressAdvanced();
    EXPECT_TRUE(shows("Restart App"));
    EXPECT_TRUE(userCommandButtonShows(window, QStringLiteral("logcat -d")));
    EXPECT_FALSE(shows("KDM1 Image Update"));

    // The marker file appears while the tool runs: the next press that opens the row offers the image update.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(marker).path()));
    QFile file(marker);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("image.zip");
    file.close();
    // The row was open since the first press, so this press closes it and both texts vanish. The
    // next press reopens it, and only then does the image update button appear.
    pressAdvanced();
    EXPECT_FALSE(shows("Restart App"));
    EXPECT_FALSE(shows("KDM1 Image Update"));
    pressAdvanced();
    EXPECT_TRUE(shows("KDM1 Image Update"));
    EXPECT_TRUE(shows("Restart App"));

    // And goes again.
    ASSERT_TRUE(QFile::remove(marker));
    // Close, then reopen: the row is built again without the marker, so only "Restart App" comes
    // back.
    pressAdvanced();
    pressAdvanced();
    EXPECT_TRUE(shows("Restart App"));
    EXPECT_FALSE(shows("KDM1 Image Update"));
}

TEST(KdmWindow, CancelledFileDialogStartsNothing)
{
    kdmtest::TemporarySettings settings;
    // A usable package is stored: anything that started an install would send it.
    const QString folder = settings.folder() + QStringLiteral("/apks");
    QDir().mkpath(folder);
    QFile package(folder + QStringLiteral("/stored.apk"));
    ASSERT_TRUE(package.open(QIODevice::WriteOnly));
    package.write("APK");
    package.close();
    settings.set(QStringLiteral("FirmwarePath"), folder);
    settings.set(QStringLiteral("FirmwareFile"), QStringLiteral("stored.apk"));
    kdmtest::PanelPeer panel;
    // PanelPeer takes the place of the panel's command service and records every request, which
    // later shows that nothing was sent.
    ToolWindow tool(settings.folder(), QJsonArray{simService("Panel A", "_bl._tcp", panel.port(), {})});
    QQuickWindow* window = tool.window;
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    // Selecting only makes sense once the _bl service has made the row updatable.
    ASSERT_TRUE(waitUntil([&] { return tool.model->rows().size() == 1 && tool.model->rows().at(0).updatable(); }));
    tool.model->onUserSelect(QStringLiteral("Panel A"), true);

    QObject* dialog = window->findChild<QObject*>(QStringLiteral("fileDialog"));
    ASSERT_NE(dialog, nullptr);
    QQuickItem* button = visibleText(window, QStringLiteral("Application Update"));
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(window, Qt::LeftButton, {}, centreOf(button));
    ASSERT_TRUE(waitUntil([&] { return dialog->property("visible").toBool(); }, std::chrono::seconds(10)));
    // The spies start only after the dialog is shown, so they count the cancel alone.
    QSignalSpy rejected(dialog, SIGNAL(rejected()));
    QSignalSpy accepted(dialog, SIGNAL(accepted()));
    // The user cancels (Escape, as the dialog's "Cancel" does).
    waitUntil([] { return false; }, std::chrono::milliseconds(300));
    QTest::keyClick(window, Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !dialog->property("visible").toBool(); }, std::chrono::seconds(10)));
    EXPECT_EQ(rejected.count(), 1);
    EXPECT_EQ(accepted.count(), 0);

    // Gives a delayed install a second to show up before asserting that none began.
    waitUntil([] { return false; }, std::chrono::seconds(1));
    EXPECT_TRUE(tool.model->rows().at(0).idle());
    EXPECT_EQ(tool.model->rows().at(0).busy, QString());
    EXPECT_TRUE(panel.requests().empty());
    // Both the model's file name and the stored setting must still name stored.apk, so cancelling
    // kept the earlier choice.
    EXPECT_EQ(tool.model->firmwareFileName(), QStringLiteral("stored.apk"));
    EXPECT_EQ(openSettings()->value(QStringLiteral("FirmwareFile")).toString(), QStringLiteral("stored.apk"));
}

TEST(KdmWindow, HeaderColumnsResizeByDragging)
{
    kdmtest::TemporarySettings settings;
    ToolWindow tool(settings.folder(),
                    QJsonArray{simService("Panel A", "_rpanel._tcp", 8080, {{"deviceName", "Lobby"}, {"version", "2.1"}}),
                               simService("Panel A", "_bl._tcp", 5555, {})});
    QQuickWindow* window = tool.window;
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(waitUntil([&] { return visibleText(window, QStringLiteral("Lobby")) != nullptr; }));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    QObject* header = window->findChild<QObject*>(QStringLiteral("header"));
    QObject* table = window->findChild<QObject*>(QStringLiteral("tableView"));
    ASSERT_TRUE(header && table);
    QQuickItem* serviceCell = cellItem(header, 0, 0);
    QQuickItem* nameCell = cellItem(header, 1, 0);
    ASSERT_TRUE(serviceCell && nameCell && resizerOf(serviceCell) && resizerOf(nameCell));
    const qreal left = serviceCell->mapToScene(QPointF()).x();
    const qreal headerMiddle = serviceCell->mapToScene(QPointF(0, serviceCell->height() / 2)).y();
    // The starting width; every step below is measured from it.
    ASSERT_EQ(serviceCell->width(), 200);
    ASSERT_NE(cellItem(table, 1, 0), nullptr);
    // Kept so the table's column can be shown to move by the same 60 pixels as the header.
    const qreal nameColumnBefore = cellItem(table, 1, 0)->mapToScene(QPointF()).x();

    // Wider: the header cell and the table's column follow the hand.
    drag(window, centreOf(resizerOf(serviceCell)), 60);
    // 200 + 60 = 260. The next header cell must then start 260 pixels right of the first one's
    // left edge.
    EXPECT_TRUE(waitUntil([&] { return cellItem(header, 0, 0)->width() == 260; }, std::chrono::seconds(5)))
        << cellItem(header, 0, 0)->width();
    EXPECT_EQ(cellItem(header, 1, 0)->mapToScene(QPointF()).x(), left + 260);
    EXPECT_EQ(cellItem(table, 0, 0)->width(), 260);
    EXPECT_EQ(cellItem(table, 1, 0)->mapToScene(QPointF()).x(), nameColumnBefore + 60);

    // Narrower than the minimum: held at 40.
    drag(window, centreOf(resizerOf(cellItem(header, 1, 0))), -300);
    EXPECT_TRUE(waitUntil([&] { return cellItem(header, 1, 0)->width() == 40; }, std::chrono::seconds(5)))
        << cellItem(header, 1, 0)->width();
    EXPECT_EQ(cellItem(table, 1, 0)->width(), 40);
    // Fetched again because pooled delegates can give the cell another item after relayout, so the
    // old pointer may no longer be column 0's header.
    serviceCell = cellItem(header, 0, 0);

    // On screen: the rule between "Service" and "Name" has moved from 200 to 260.
    waitUntil([] { return false; }, std::chrono::milliseconds(300));
    const QImage shot = window->grabWindow();
    ASSERT_FALSE(shot.isNull());
    const QColor rule = QQmlProperty::read(serviceCell, QStringLiteral("border.color")).value<QColor>();
    const QColor fill = QQmlProperty::read(serviceCell, QStringLiteral("color")).value<QColor>();
    // The pixel checks below only mean something if border and fill differ.
    ASSERT_NE(rule, fill);
    const int y = static_cast<int>(headerMiddle);
    // With width 260 the last pixel column is left + 259, where the border is drawn. Left + 199,
    // the old edge, must now show the fill.
    EXPECT_EQ(shot.pixelColor(static_cast<int>(left) + 259, y), rule);
    EXPECT_EQ(shot.pixelColor(static_cast<int>(left) + 199, y), fill);
    EXPECT_TRUE(shot.save(QStringLiteral(KDM_SCREENSHOT_RESIZED)));
}

TEST(KdmWindow, CheckForUpdatesOpensTheConfiguredPage)
{
    kdmtest::TemporarySettings settings;
    settings.set(QStringLiteral("FirmwareUpdateUrl"), QStringLiteral("https://updates.example.org/kdm1?lang=de"));
    ToolWindow tool(settings.folder(), QJsonArray{});
    ASSERT_NE(tool.window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(tool.window));
    QQuickItem* button = tool.window->findChild<QQuickItem*>(QStringLiteral("checkForUpdatesButton"));
    ASSERT_NE(button, nullptr);
    UrlRecorder recorder;
    // Routes https URLs to the recorder instead of a browser, so the click opens nothing outside
    // the test.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "open");
    QTest::mouseClick(tool.window, Qt::LeftButton, {}, centreOf(button));
    EXPECT_TRUE(waitUntil([&] { return !recorder.opened.isEmpty(); }, std::chrono::seconds(5)));
    // Removed before the checks and before the recorder on the stack is destroyed, so the handler
    // never outlives its receiver.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    // Exactly one URL, equal to the configured one including its query.
    EXPECT_EQ(recorder.opened, QList<QUrl>{QUrl(QStringLiteral("https://updates.example.org/kdm1?lang=de"))});
}

TEST(KdmWindow, QuitEndsTheProgram)
{
    kdmtest::TemporarySettings settings;
    ToolWindow tool(settings.folder(), QJsonArray{});
    ASSERT_NE(tool.window, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(tool.window));
    // Counts the engine's quit signal; the test passes once the click has made QML request quit.
    QSignalSpy quit(tool.engine.get(), &QQmlEngine::quit);
    QQuickItem* button = visibleText(tool.window, QStringLiteral("Quit"));
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(tool.window, Qt::LeftButton, {}, centreOf(button));
    EXPECT_TRUE(waitUntil([&] { return quit.count() == 1; }, std::chrono::seconds(5)));
}

#include "window_test.moc"
