// The panel list model: merging records into rows, selection, roles, header and settings.
#include <functional>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTcpServer>
#include <QUrl>

#include <gtest/gtest.h>

#include "ServiceModel.h"
#include "TestSupport.h"

using kdmtest::commandRecord;
using kdmtest::panelRecord;
using kdmtest::removalRecord;

namespace {

// One running Ethernet interface with the given index and one IPv4 address. That address is what
// the model later reports as localipaddress.
QList<InterfaceInfo> ethernetOn(int index)
{
    InterfaceInfo eth;
    eth.index = index;
    eth.running = true;
    eth.type = QNetworkInterface::Ethernet;
    eth.addresses = {QHostAddress(QStringLiteral("192.168.5.10"))};
    return {eth};
}

// Builds a TXT map. A repeated key keeps its last value, because QMap::insert replaces.
QMap<QString, QString> txt(std::initializer_list<std::pair<QString, QString>> items)
{
    QMap<QString, QString> map;
    for (const auto& [k, v] : items)
        map.insert(k, v);
    return map;
}

// settings is declared before model, so it is destroyed after it. The model therefore never
// outlives the temporary settings it reads.
struct KdmModelTest : ::testing::Test {
    kdmtest::TemporarySettings settings;
    std::unique_ptr<ServiceModel> model;
    // The default index 3 matches the interface index the tests give panelRecord, so those panels
    // count as on the same interface and carry no busy text.
    void make(int localInterface = 3)
    {
        model.reset();  // the old model's image server frees its port first
        model = std::make_unique<ServiceModel>(nullptr, ethernetOn(localInterface), QStringLiteral("toolhost"));
    }
    // Reads column 0, which is enough because every role answers for any column (see
    // ShapeRolesAndHeader).
    QVariant at(int row, int role) const { return model->data(model->index(row, 0), role); }
};

}  // namespace

// A command record alone creates a row that is updatable but has no name, address or version.
// Those come only from the panel record.
TEST_F(KdmModelTest, CommandRecordAloneGivesAnUpdatableRowWithoutData)
{
    make();
    model->addService(commandRecord(QStringLiteral("P1"), QStringLiteral("10.0.0.7"), QStringLiteral("5555")));
    ASSERT_EQ(model->rowCount(), 1);
    EXPECT_EQ(at(0, ServiceModel::ServiceNameRole).toString(), QStringLiteral("P1"));
    EXPECT_EQ(at(0, ServiceModel::NameRole).toString(), QString());
    EXPECT_EQ(at(0, ServiceModel::IpRole).toString(), QString());
    EXPECT_EQ(at(0, ServiceModel::VersionRole).toString(), QString());
    EXPECT_TRUE(at(0, ServiceModel::UpdatableRole).toBool());
    EXPECT_EQ(at(0, ServiceModel::BusyRole).toString(), QString());
}

// Records with the same instance name merge into one row: one rowsInserted, with the full name
// taken from the command service type. Withdrawing the panel record clears its address, port and
// version but keeps the name and the command port. Withdrawing an unknown instance changes
// nothing. Only withdrawing the last record removes the row.
TEST_F(KdmModelTest, BothRecordsMergeIntoOneRowAndWithdrawSeparately)
{
    make();
    QSignalSpy inserted(model.get(), &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(model.get(), &QAbstractItemModel::rowsRemoved);
    const auto panel = panelRecord(QStringLiteral("P1"), QStringLiteral("10.0.0.7"), QStringLiteral("80"), 3,
                                   txt({{"deviceName", "Lobby"}, {"version", "2.1"}, {"image", "B7"}}));
    model->addService(panel);
    EXPECT_FALSE(at(0, ServiceModel::UpdatableRole).toBool());
    model->addService(commandRecord(QStringLiteral("P1"), QStringLiteral("10.0.0.7"), QStringLiteral("5555")));
    ASSERT_EQ(model->rowCount(), 1);
    EXPECT_EQ(inserted.count(), 1);
    EXPECT_EQ(at(0, ServiceModel::FullServiceNameRole).toString(), QStringLiteral("P1._bl._tcp.local."));
    EXPECT_EQ(at(0, ServiceModel::NameRole).toString(), QStringLiteral("Lobby"));
    EXPECT_EQ(at(0, ServiceModel::IpRole).toString(), QStringLiteral("10.0.0.7"));
    EXPECT_EQ(at(0, ServiceModel::PortRole).toString(), QStringLiteral("80"));
    EXPECT_EQ(at(0, ServiceModel::VersionRole).toString(), QStringLiteral("2.1 (B7)"));
    EXPECT_TRUE(at(0, ServiceModel::UpdatableRole).toBool());
    EXPECT_EQ(model->rows().at(0).commandport, QStringLiteral("5555"));

    model->removeService(removalRecord(QStringLiteral("P1"), "_rpanel._tcp."));
    ASSERT_EQ(model->rowCount(), 1);
    EXPECT_EQ(at(0, ServiceModel::IpRole).toString(), QString());
    EXPECT_EQ(at(0, ServiceModel::PortRole).toString(), QString());
    EXPECT_EQ(at(0, ServiceModel::VersionRole).toString(), QString());
    EXPECT_EQ(at(0, ServiceModel::NameRole).toString(), QStringLiteral("Lobby"));
    EXPECT_TRUE(at(0, ServiceModel::UpdatableRole).toBool());

    model->removeService(removalRecord(QStringLiteral("Unknown"), "_bl._tcp."));
    EXPECT_EQ(model->rowCount(), 1);
    model->removeService(removalRecord(QStringLiteral("P1"), "_bl._tcp."));
    EXPECT_EQ(model->rowCount(), 0);
    EXPECT_EQ(removed.count(), 1);
}

// Each change must emit exactly one dataChanged covering its row from column 0 to kColumns-1, and
// insert nothing. This includes re-adding an identical record and a progress text.
TEST_F(KdmModelTest, ChangedRowSignalsItsWholeRow)
{
    // Views repaint only what dataChanged names: the changed row, every column.
    make();
    model->addService(commandRecord(QStringLiteral("A"), QStringLiteral("10.0.0.1"), QStringLiteral("1")));
    model->addService(panelRecord(QStringLiteral("B"), QStringLiteral("10.0.0.2"), QStringLiteral("80"), 3, {}));
    model->addService(commandRecord(QStringLiteral("C"), QStringLiteral("10.0.0.3"), QStringLiteral("3")));
    const struct {
        const char* name;
        std::function<void()> change;
        int row;
    } cases[] = {
        {"panel record for an existing row",
         [&] {
             model->addService(panelRecord(QStringLiteral("A"), QStringLiteral("10.0.0.1"), QStringLiteral("80"), 3,
                                           txt({{"version", "3.0"}})));
         },
         0},
        {"command record for an existing row",
         [&] { model->addService(commandRecord(QStringLiteral("B"), QStringLiteral("10.0.0.2"), QStringLiteral("2"))); },
         1},
        {"same record again", [&] { model->addService(commandRecord(QStringLiteral("C"), QStringLiteral("10.0.0.3"),
                                                                     QStringLiteral("3"))); },
         2},
        {"withdrawn panel record", [&] { model->removeService(removalRecord(QStringLiteral("A"), "_rpanel._tcp.")); },
         0},
        {"progress text", [&] { model->entryUpdated(QStringLiteral("C"), QStringLiteral("rebooting")); }, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QSignalSpy inserted(model.get(), &QAbstractItemModel::rowsInserted);
        QSignalSpy changed(model.get(), &QAbstractItemModel::dataChanged);
        c.change();
        EXPECT_EQ(inserted.count(), 0);
        ASSERT_EQ(changed.count(), 1);
        EXPECT_EQ(changed.at(0).at(0).toModelIndex(), model->index(c.row, 0));
        EXPECT_EQ(changed.at(0).at(1).toModelIndex(), model->index(c.row, ServiceModel::kColumns - 1));
    }
    // After the cases: A lost its version with its panel record, and B became updatable through
    // its command record.
    EXPECT_EQ(at(0, ServiceModel::VersionRole).toString(), QString());
    EXPECT_TRUE(at(1, ServiceModel::UpdatableRole).toBool());
}

// Withdrawing B removes only B's row, and A and C keep their order.
TEST_F(KdmModelTest, RemovalWithdrawsEveryRowOfTheInstanceAndOnlyThose)
{
    make();
    model->addService(commandRecord(QStringLiteral("A"), QStringLiteral("10.0.0.1"), QStringLiteral("1")));
    model->addService(commandRecord(QStringLiteral("B"), QStringLiteral("10.0.0.2"), QStringLiteral("2")));
    model->addService(commandRecord(QStringLiteral("C"), QStringLiteral("10.0.0.3"), QStringLiteral("3")));
    model->removeService(removalRecord(QStringLiteral("B"), "_bl._tcp."));
    ASSERT_EQ(model->rowCount(), 2);
    EXPECT_EQ(at(0, ServiceModel::ServiceNameRole).toString(), QStringLiteral("A"));
    EXPECT_EQ(at(1, ServiceModel::ServiceNameRole).toString(), QStringLiteral("C"));
}

// The version text needs "version". "image" is appended in parentheses only beside it; on its own
// it gives an empty text.
TEST_F(KdmModelTest, VersionText)
{
    const struct {
        QMap<QString, QString> txt;
        const char* version;
    } cases[] = {
        {txt({{"version", "2.1"}, {"image", "B7"}}), "2.1 (B7)"},
        {txt({{"version", "2.1"}}), "2.1"},
        {txt({{"image", "B7"}}), ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        Service s;
        s.txt = c.txt;
        EXPECT_EQ(s.version(), QString::fromLatin1(c.version));
    }
}

// A panel on another interface gets the warning as busy text. A panel index of 0 is not marked,
// for example {3, 0}. A model with no interfaces has local index 0 and marks a panel on 3.
TEST_F(KdmModelTest, PanelsOnAnotherInterfaceAreMarked)
{
    const struct {
        int local;
        int panel;
        const char* busy;
    } cases[] = {
        {3, 7, "device not on the same interface!"},
        {3, 3, ""},
        {3, 0, ""},
        {0, 3, "device not on the same interface!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.local << " " << c.panel);
        model.reset();
        model = std::make_unique<ServiceModel>(nullptr, c.local ? ethernetOn(c.local) : QList<InterfaceInfo>{},
                                               QStringLiteral("toolhost"));
        EXPECT_EQ(model->localInterfaceIndex(), c.local);
        model->addService(panelRecord(QStringLiteral("P"), QStringLiteral("10.0.0.7"), QStringLiteral("80"),
                                      c.panel, {}));
        EXPECT_EQ(at(0, ServiceModel::BusyRole).toString(), QString::fromLatin1(c.busy));
    }
}

// Deselecting changes nothing and emits nothing. Selecting sets the tick, clears the busy text and
// emits once. An unknown name is ignored. selectAll ticks only updatable rows, so A is ticked and
// the panel-only B is not, in one dataChanged over all rows and columns that names only
// SelectedRole.
TEST_F(KdmModelTest, SelectionRules)
{
    make();
    model->addService(commandRecord(QStringLiteral("A"), QStringLiteral("10.0.0.1"), QStringLiteral("1")));
    model->addService(panelRecord(QStringLiteral("B"), QStringLiteral("10.0.0.2"), QStringLiteral("80"), 3, {}));
    model->entryUpdated(QStringLiteral("A"), QStringLiteral("cannot connect"));
    EXPECT_EQ(at(0, ServiceModel::BusyRole).toString(), QStringLiteral("cannot connect"));

    QSignalSpy changed(model.get(), &QAbstractItemModel::dataChanged);
    model->onUserSelect(QStringLiteral("A"), false);
    EXPECT_EQ(at(0, ServiceModel::BusyRole).toString(), QStringLiteral("cannot connect"));
    EXPECT_EQ(changed.count(), 0);
    model->onUserSelect(QStringLiteral("A"), true);
    EXPECT_TRUE(at(0, ServiceModel::SelectedRole).toBool());
    EXPECT_EQ(at(0, ServiceModel::BusyRole).toString(), QString());
    EXPECT_EQ(changed.count(), 1);
    model->onUserSelect(QStringLiteral("nobody"), true);

    model->clearAll();
    EXPECT_FALSE(at(0, ServiceModel::SelectedRole).toBool());
    model->selectAll();
    EXPECT_TRUE(at(0, ServiceModel::SelectedRole).toBool());
    EXPECT_FALSE(at(1, ServiceModel::SelectedRole).toBool());
    const QList<QVariant> last = changed.takeLast();
    EXPECT_EQ(last.at(0).toModelIndex(), model->index(0, 0));
    EXPECT_EQ(last.at(1).toModelIndex(), model->index(1, ServiceModel::kColumns - 1));
    EXPECT_EQ(last.at(2).value<QList<int>>(), QList<int>{ServiceModel::SelectedRole});

    // A row that loses its command service keeps its tick.
    model->addService(panelRecord(QStringLiteral("A"), QStringLiteral("10.0.0.1"), QStringLiteral("80"), 3, {}));
    model->removeService(removalRecord(QStringLiteral("A"), "_bl._tcp."));
    EXPECT_FALSE(at(0, ServiceModel::UpdatableRole).toBool());
    EXPECT_TRUE(at(0, ServiceModel::SelectedRole).toBool());
}

// Five columns and no children. Header text only for horizontal sections 0 to 4 in the default
// role. DisplayRole and rows out of range give an invalid QVariant.
TEST_F(KdmModelTest, ShapeRolesAndHeader)
{
    make();
    model->addService(commandRecord(QStringLiteral("A"), QStringLiteral("10.0.0.1"), QStringLiteral("1")));
    EXPECT_EQ(model->columnCount(), 5);
    EXPECT_EQ(model->columnCount(model->index(0, 0)), 0);
    EXPECT_EQ(model->rowCount(model->index(0, 0)), 0);
    const QStringList headers = {"Service", "Name", "Version", "Ip Address", "State"};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(model->headerData(i, Qt::Horizontal).toString(), headers.at(i));
    EXPECT_FALSE(model->headerData(5, Qt::Horizontal).isValid());
    EXPECT_FALSE(model->headerData(0, Qt::Vertical).isValid());
    EXPECT_FALSE(model->headerData(0, Qt::Horizontal, Qt::ToolTipRole).isValid());
    EXPECT_FALSE(at(0, Qt::DisplayRole).isValid());
    EXPECT_FALSE(model->data(model->index(1, 0), ServiceModel::ServiceNameRole).isValid());
    // Every role answers for any column.
    EXPECT_EQ(model->data(model->index(0, 4), ServiceModel::ServiceNameRole).toString(), QStringLiteral("A"));

    // The custom roles start at Qt::UserRole + 1 (257), and "display" maps to role 0, giving ten
    // names in all.
    const QHash<int, QByteArray> roles = model->roleNames();
    const QList<QPair<int, QByteArray>> expected = {
        {257, "fullservicename"}, {258, "servicename"}, {259, "name"}, {260, "ip"}, {261, "port"},
        {262, "version"}, {263, "updatable"}, {264, "selected"}, {265, "busy"}, {0, "display"}};
    EXPECT_EQ(roles.size(), expected.size());
    for (const auto& [role, name] : expected)
        EXPECT_EQ(roles.value(role), name);
}

// Defaults with an empty settings file: 120000 ms command time-out, 600000 ms install time-out, 10
// server instances, and firmware and image folders under the temporary home. Both folders are
// created by the constructor. The image JSON takes the interface address and the default account.
TEST_F(KdmModelTest, DefaultSettings)
{
    // Only the image server's test placement stays; everything else as on a fresh machine.
    settings.remove(QStringLiteral("ImageFolder"));
    const QString home = settings.folder();
    make();
    EXPECT_EQ(openSettings()->fileName(), home + QStringLiteral("/user/Qorvan Audio GmbH/KDMTool.ini"));
    EXPECT_EQ(model->firmwareFolder(), home + QStringLiteral("/data/Qorvan Audio GmbH/KDMTool/KDM1 Application"));
    EXPECT_EQ(model->firmwarepath(),
              QStringLiteral("file://") + home + QStringLiteral("/data/Qorvan Audio GmbH/KDMTool/KDM1 Application"));
    EXPECT_EQ(model->firmwareFileName(), QString());
    EXPECT_EQ(model->firmwarefile(), QString());
    EXPECT_EQ(model->userdefinedcommand(), QString());
    EXPECT_EQ(model->localipaddress(), QStringLiteral("192.168.5.10"));
    EXPECT_EQ(model->serverInstances(), 10);
    EXPECT_EQ(model->commandTimeout(), std::chrono::milliseconds(120000));
    EXPECT_EQ(model->installTimeout(), std::chrono::milliseconds(600000));
    EXPECT_EQ(model->firmwareupdateurl(), QStringLiteral("https://www.example.com/kdm1/firmware"));
    EXPECT_EQ(model->imageUpdateJson(),
              R"({"ip":"192.168.5.10","id":"kovbelin","pwd":"kovbelin","pollingFrequency":"0","autoDownload":"true"})");
    // Both folders are there at start, for the file dialog and for the images.
    EXPECT_TRUE(QFileInfo(home + QStringLiteral("/data/Qorvan Audio GmbH/KDMTool/KDM1 Application")).isDir());
    EXPECT_TRUE(QFileInfo(home + QStringLiteral("/data/Qorvan Audio GmbH/KDMTool/KDM1 Image")).isDir());

    // The test placement of the image server is removed here too, so read() shows the plain
    // defaults: the any-address and port 21.
    settings.remove(QStringLiteral("FtpAddress"));
    settings.remove(QStringLiteral("FtpPort"));
    const ToolSettings defaults = ToolSettings::read();
    EXPECT_EQ(defaults.imageFolder, home + QStringLiteral("/data/Qorvan Audio GmbH/KDMTool/KDM1 Image"));
    EXPECT_EQ(defaults.ftpAddress, QStringLiteral("0.0.0.0"));
    EXPECT_EQ(defaults.ftpPort, 21);
    EXPECT_EQ(defaults.ftpUser, QStringLiteral("kovbelin"));
    EXPECT_EQ(defaults.ftpPassword, QStringLiteral("kovbelin"));
    EXPECT_FALSE(defaults.includeWifi);
    EXPECT_TRUE(defaults.useIp);
}

// The image folder lies under a regular file and cannot be created. That failure is logged with
// its path. The nested firmware folder is created and nothing about it is logged.
TEST_F(KdmModelTest, FoldersAreCreatedAtStartOrTheFailureIsLogged)
{
    const QString blocker = settings.folder() + QStringLiteral("/plain file");
    QFile file(blocker);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    settings.set(QStringLiteral("FirmwarePath"), settings.folder() + QStringLiteral("/new/apks"));
    settings.set(QStringLiteral("ImageFolder"), blocker + QStringLiteral("/images"));
    kdmtest::MessageCapture messages;
    make();
    EXPECT_TRUE(QFileInfo(settings.folder() + QStringLiteral("/new/apks")).isDir());
    EXPECT_TRUE(messages.contains(QStringLiteral("cannot create the folder \"") + blocker + QStringLiteral("/images\"")))
        << messages.messages().join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(messages.contains(QStringLiteral("new/apks")));
}

// An invalid time-out, such as 0, a non-number or 86400001 (one millisecond over a day), falls
// back to its default and logs the key. An accepted value is used silently. A page URL needs an
// http or https scheme and a host. Each case removes its key afterwards, so cases stay
// independent.
TEST_F(KdmModelTest, TimeoutAndPageSettings)
{
    const struct {
        const char* key;
        QVariant value;
        bool logged;
        long long command;
        long long install;
        const char* page;
    } cases[] = {
        {"CommandTimeoutMs", 900, false, 900, 600000, "https://www.example.com/kdm1/firmware"},
        {"InstallTimeoutMs", 1800000, false, 120000, 1800000, "https://www.example.com/kdm1/firmware"},
        {"InstallTimeoutMs", 0, true, 120000, 600000, "https://www.example.com/kdm1/firmware"},
        {"InstallTimeoutMs", "ten minutes", true, 120000, 600000, "https://www.example.com/kdm1/firmware"},
        {"CommandTimeoutMs", 86400001, true, 120000, 600000, "https://www.example.com/kdm1/firmware"},
        {"FirmwareUpdateUrl", "https://updates.example.org/kdm1?lang=de", false, 120000, 600000,
         "https://updates.example.org/kdm1?lang=de"},
        {"FirmwareUpdateUrl", "http://exa mple.com/", true, 120000, 600000, "https://www.example.com/kdm1/firmware"},
        {"FirmwareUpdateUrl", "http://updates.example.org/kdm1", false, 120000, 600000,
         "http://updates.example.org/kdm1"},
        // Without a scheme (or a host) the browser opens nothing: the default is used.
        {"FirmwareUpdateUrl", "www.example.com/kdm1", true, 120000, 600000, "https://www.example.com/kdm1/firmware"},
        {"FirmwareUpdateUrl", "//www.example.com/kdm1", true, 120000, 600000, "https://www.example.com/kdm1/firmware"},
        {"FirmwareUpdateUrl", "https:/kdm1", true, 120000, 600000, "https://www.example.com/kdm1/firmware"},
        {"FirmwareUpdateUrl", "file:///etc/passwd", true, 120000, 600000, "https://www.example.com/kdm1/firmware"},
        {"FirmwareUpdateUrl", "mailto:service@example.com", true, 120000, 600000,
         "https://www.example.com/kdm1/firmware"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.key << " " << c.value.toString().toStdString());
        settings.set(QString::fromLatin1(c.key), c.value);
        kdmtest::MessageCapture messages;
        make();
        EXPECT_EQ(model->commandTimeout().count(), c.command);
        EXPECT_EQ(model->installTimeout().count(), c.install);
        EXPECT_EQ(model->firmwareupdateurl(), QString::fromLatin1(c.page));
        EXPECT_EQ(messages.contains(QString::fromLatin1(c.key)), c.logged);
        settings.remove(QString::fromLatin1(c.key));
    }
}

// The machine-wide path is cleaned of the double slash, the ".." and the trailing slash. A
// user-level value takes precedence over it.
TEST_F(KdmModelTest, MachineWideFirmwareFolderIsTheDefault)
{
    const QString root = settings.folder();
    settings.setMachine(QStringLiteral("FirmwarePath"), root + QStringLiteral("/opt/kdm//firmware/../apk/"));
    make();
    EXPECT_EQ(model->firmwareFolder(), root + QStringLiteral("/opt/kdm/apk"));
    settings.set(QStringLiteral("FirmwarePath"), root + QStringLiteral("/home/user/apks"));
    make();
    EXPECT_EQ(model->firmwareFolder(), root + QStringLiteral("/home/user/apks"));
}

// Bytes appended as a user would write them. They must read back decoded as UTF-8, not as Latin-1.
TEST_F(KdmModelTest, IniTextsAreUtf8)
{
    // Written by hand, as a user edits the file.
    QFile ini(settings.folder() + QStringLiteral("/user/Qorvan Audio GmbH/KDMTool.ini"));
    QDir().mkpath(settings.folder() + QStringLiteral("/user/Qorvan Audio GmbH"));
    ASSERT_TRUE(ini.open(QIODevice::Append));
    ini.write("UserDefinedCommand=echo K\xc3\xbc\x63he \xe2\x82\xac\n");
    ini.close();
    make();
    EXPECT_EQ(model->userdefinedcommand(), QStringLiteral(u"echo Küche €"));
}

// Values are clamped to 1..64. Text that is not an integer falls back to 10. Surrounding spaces
// are accepted and integers of any length are clamped, but exponents or trailing letters make the
// value not a number. Each check is made on both serverInstances and the thread count the image
// server actually got.
TEST_F(KdmModelTest, ServerInstancesAreClampedAndReachTheImageServer)
{
    // What the image server was started with is what counts: its thread count.
    make();
    EXPECT_EQ(model->imageServerThreads(), 10u);
    const struct {
        QVariant value;
        int used;
        const char* logged;  // null: nothing logged
    } cases[] = {
        {3, 3, nullptr},
        {1, 1, nullptr},
        {64, 64, nullptr},
        {0, 1, "server_instances \"0\" is outside 1..64, using 1"},
        {-5, 1, "server_instances \"-5\" is outside 1..64, using 1"},
        {65, 64, "server_instances \"65\" is outside 1..64, using 64"},
        {1000, 64, "server_instances \"1000\" is outside 1..64, using 64"},
        {"abc", 10, "server_instances \"abc\" is not a number, using 10"},
        {"", 10, "server_instances \"\" is not a number, using 10"},
        // Numbers beyond what an int holds are still numbers, clamped like the others.
        {"99999999999", 64, "server_instances \"99999999999\" is outside 1..64, using 64"},
        {"-99999999999", 1, "server_instances \"-99999999999\" is outside 1..64, using 1"},
        {"+123456789012345678901234567890", 64,
         "server_instances \"+123456789012345678901234567890\" is outside 1..64, using 64"},
        {" 7 ", 7, nullptr},
        {"1e3", 10, "server_instances \"1e3\" is not a number, using 10"},
        {"12abc", 10, "server_instances \"12abc\" is not a number, using 10"},
        {"-", 10, "server_instances \"-\" is not a number, using 10"},
        {"99999999999x", 10, "server_instances \"99999999999x\" is not a number, using 10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.toString().toStdString());
        settings.set(QStringLiteral("server_instances"), c.value);
        kdmtest::MessageCapture messages;
        make();
        EXPECT_EQ(model->serverInstances(), c.used);
        EXPECT_EQ(model->imageServerThreads(), static_cast<std::size_t>(c.used));
        if (c.logged)
            EXPECT_TRUE(messages.contains(QString::fromLatin1(c.logged)))
                << messages.messages().join(QLatin1Char('\n')).toStdString();
        else
            EXPECT_FALSE(messages.contains(QStringLiteral("server_instances")));
    }
}

// A percent-encoded file URL is split into folder and decoded file name, and one change signal is
// emitted. firmwarefile returns "file:" plus the name. Both parts are written to the INI file as
// plain text, and a new model reads them back.
TEST_F(KdmModelTest, ChosenPackageIsStored)
{
    const QString home = settings.folder();
    make();
    QSignalSpy changed(model.get(), &ServiceModel::firmwarefileChanged);
    model->setFirmwarefile(QStringLiteral("file://") + home + QStringLiteral("/apks/viewer%202.apk"));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(model->firmwareFolder(), home + QStringLiteral("/apks"));
    EXPECT_EQ(model->firmwareFileName(), QStringLiteral("viewer 2.apk"));
    EXPECT_EQ(model->firmwarepath(), QStringLiteral("file://") + home + QStringLiteral("/apks"));
    EXPECT_EQ(model->firmwarefile(), QStringLiteral("file:viewer 2.apk"));
    // Stored as plain text in the user's INI file.
    QFile ini(home + QStringLiteral("/user/Qorvan Audio GmbH/KDMTool.ini"));
    ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
    const QByteArray text = ini.readAll();
    EXPECT_TRUE(text.contains("FirmwarePath=" + (home + QStringLiteral("/apks")).toUtf8() + "\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("FirmwareFile=viewer 2.apk\n")) << text.toStdString();
    make();
    EXPECT_EQ(model->firmwareFolder(), home + QStringLiteral("/apks"));
    EXPECT_EQ(model->firmwareFileName(), QStringLiteral("viewer 2.apk"));
}

// A zip_name.txt marker inside a subfolder of the image folder turns imagefound on.
// checkImageLocation emits the change once.
TEST_F(KdmModelTest, ImageMarkerOffersTheImageUpdate)
{
    const QString folder = settings.folder() + QStringLiteral("/images");
    settings.set(QStringLiteral("ImageFolder"), folder);
    make();
    QSignalSpy found(model.get(), &ServiceModel::imagefoundChanged);
    EXPECT_FALSE(model->imagefound());
    QDir().mkpath(folder + QStringLiteral("/VindexXL-Halvren"));
    QFile marker(folder + QStringLiteral("/VindexXL-Halvren/zip_name.txt"));
    ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
    marker.close();
    model->checkImageLocation();
    EXPECT_EQ(found.count(), 1);
    EXPECT_TRUE(model->imagefound());
}

// Wi-Fi is used only when allowed. Loopback, stopped and IPv6-only interfaces are skipped, and the
// first IPv4 address of an interface is used. With Wi-Fi allowed, the earlier interface in the
// list wins. Without useIp the host name is returned with index 0.
TEST(KdmLocalAddress, Choice)
{
    auto netif = [](int index, bool running, QNetworkInterface::InterfaceType type, QStringList addresses) {
        InterfaceInfo i;
        i.index = index;
        i.running = running;
        i.type = type;
        for (const QString& a : addresses)
            i.addresses.append(QHostAddress(a));
        return i;
    };
    const auto wifi = netif(2, true, QNetworkInterface::Wifi, {"10.1.1.5"});
    const auto v6only = netif(3, true, QNetworkInterface::Ethernet, {"fe80::1"});
    const auto eth = netif(4, true, QNetworkInterface::Ethernet, {"fe80::2", "10.2.2.2", "10.2.2.3"});
    const auto down = netif(5, false, QNetworkInterface::Ethernet, {"10.3.3.3"});
    const auto loop = netif(1, true, QNetworkInterface::Loopback, {"127.0.0.1"});
    const struct {
        QList<InterfaceInfo> interfaces;
        bool useIp;
        bool wifi;
        const char* address;
        int index;
    } cases[] = {
        {{wifi}, true, false, "", 0},
        {{wifi}, true, true, "10.1.1.5", 2},
        {{loop, down, v6only, eth}, true, false, "10.2.2.2", 4},
        {{wifi, eth}, true, true, "10.1.1.5", 2},
        {{loop, eth}, false, false, "toolhost", 0},
    };
    for (const auto& c : cases) {
        const LocalAddress chosen = chooseLocalAddress(c.interfaces, c.useIp, c.wifi, QStringLiteral("toolhost"));
        EXPECT_EQ(chosen.address, QString::fromLatin1(c.address));
        EXPECT_EQ(chosen.interfaceIndex, c.index);
    }
}

// Port, account and password come from settings, and the account also goes into the image JSON.
// Because the server listens on a non-21 port, ftpstatus holds the placement warning. A real FTP
// client must fetch the file with the configured account and be refused with the default one.
TEST_F(KdmModelTest, ImageServerUsesTheAccountAndPortSettings)
{
    const int port = kdmtest::freePort();
    settings.set(QStringLiteral("FtpPort"), port);
    settings.set(QStringLiteral("FtpUser"), QStringLiteral("imgs"));
    settings.set(QStringLiteral("FtpPassword"), QStringLiteral("s3cret"));
    const QString folder = settings.folder() + QStringLiteral("/images");
    settings.set(QStringLiteral("ImageFolder"), folder);
    QDir().mkpath(folder);
    QFile image(folder + QStringLiteral("/image.zip"));
    ASSERT_TRUE(image.open(QIODevice::WriteOnly));
    image.write("zipped image");
    image.close();
    make();
    EXPECT_EQ(model->ftpstatus(),
              QStringLiteral("Image server: listens on 127.0.0.1 port %1, but panels fetch images from port 21 of "
                             "\"192.168.5.10\"")
                  .arg(port));
    EXPECT_EQ(model->imageUpdateJson(),
              R"({"ip":"192.168.5.10","id":"imgs","pwd":"s3cret","pollingFrequency":"0","autoDownload":"true"})");

    auto curl = [&](const QString& userPassword) {
        QProcess process;
        process.start(QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("--max-time"), QStringLiteral("20"),
                                               QStringLiteral("-u"), userPassword,
                                               QStringLiteral("ftp://127.0.0.1:%1/image.zip").arg(port)});
        // Bounded at 30 s, above curl's own 20 s limit, so a hung transfer ends the wait.
        process.waitForFinished(30000);
        return std::make_pair(process.exitCode(), process.readAllStandardOutput());
    };
    EXPECT_EQ(curl(QStringLiteral("imgs:s3cret")), std::make_pair(0, QByteArray("zipped image")));
    EXPECT_EQ(curl(QStringLiteral("kovbelin:kovbelin")).first, 67);  // login denied
}

// An occupied port leaves the server unstarted. The same text is shown in ftpstatus and logged.
TEST_F(KdmModelTest, BusyImageServerPortIsLoggedAndShown)
{
    QTcpServer occupant;
    ASSERT_TRUE(occupant.listen(QHostAddress::LocalHost, 0));
    settings.set(QStringLiteral("FtpPort"), occupant.serverPort());
    kdmtest::MessageCapture messages;
    make();
    EXPECT_EQ(model->ftpstatus(), QStringLiteral("Image server: port %1 cannot be opened").arg(occupant.serverPort()));
    EXPECT_TRUE(messages.contains(model->ftpstatus()));
}

// No warning only for port 21 combined with either an any-address or the exact local address. An
// empty local address warns unless the server listens on the any-address. A host name as the local
// address warns even when a specific IP matches nothing else.
TEST(KdmImageServerPlacement, WarnsWhenPanelsWillNotFindIt)
{
    const struct {
        const char* address;
        int port;
        const char* local;
        bool warns;
    } cases[] = {
        {"0.0.0.0", 21, "192.168.5.10", false},
        {"192.168.5.10", 21, "192.168.5.10", false},
        {"::", 21, "192.168.5.10", false},
        {"0.0.0.0", 2121, "192.168.5.10", true},
        {"192.168.5.10", 2121, "192.168.5.10", true},
        {"127.0.0.1", 21, "192.168.5.10", true},
        {"10.0.0.1", 21, "192.168.5.10", true},
        {"192.168.5.10", 21, "", true},
        {"192.168.5.10", 21, "toolhost", true},
        {"0.0.0.0", 21, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.address << " " << c.port << " " << c.local);
        const QString warning =
            imageServerWarning(QString::fromLatin1(c.address), c.port, QString::fromLatin1(c.local));
        EXPECT_EQ(!warning.isEmpty(), c.warns);
        if (c.warns) {
            EXPECT_EQ(warning, QStringLiteral("Image server: listens on %1 port %2, but panels fetch images from port 21 "
                                              "of \"%3\"")
                                   .arg(QString::fromLatin1(c.address))
                                   .arg(c.port)
                                   .arg(QString::fromLatin1(c.local)));
        }
    }
}

// The test placement listens on loopback, so the warning is both shown and logged as one complete
// message.
TEST_F(KdmModelTest, MisplacedImageServerIsLoggedAndShown)
{
    const int port = kdmtest::freePort();
    settings.set(QStringLiteral("FtpPort"), port);
    kdmtest::MessageCapture messages;
    make();
    const QString warning = QStringLiteral(
        "Image server: listens on 127.0.0.1 port %1, but panels fetch images from port 21 of \"192.168.5.10\"").arg(port);
    EXPECT_EQ(model->ftpstatus(), warning);
    EXPECT_TRUE(messages.messages().contains(warning)) << messages.messages().join(QLatin1Char('\n')).toStdString();
}
