// In-process checks of the editor's plain parts: variant/JSON conversions, the
// web folder look-up, input names, the command line, origins, web navigation and
// change sets.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>

#include "ChangeSet.h"
#include "OriginPolicy.h"
#include "ServiceUtils.h"
#include "StartupOptions.h"
#include "WebNavigation.h"
#include "test_main_env.h"

using namespace lumeko::services;
using hollin_test::logged;
using nlohmann::json;

namespace {
// The returned pointer is kept only so that registration runs during static initialisation, before
// any test; gtest owns the environment from then on.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new hollin_test::QtEnvironment);
}

// The cases show the parsing rules: digits after the name are read and any trailing text is
// dropped ("Dante 12b" gives 12), extra spaces are skipped, and a value that is only digits gives
// an empty name. A missing number gives 0, the same as an explicit "Analog 0".
TEST(SplitInputName, TableOfNames) {
    struct Case {
        std::string value;
        std::string name;
        int number;
    } cases[] = {
        {"Analog 2", "Analog", 2}, {"AES3", "AES", 3},   {"Dante 12b", "Dante", 12}, {"Analog", "Analog", 0},
        {"7", "", 7},              {"Analog 0", "Analog", 0}, {"Dante  3", "Dante", 3}, {"", "", 0},
    };
    for (const auto& c : cases) {
        const auto result = splitInputName(c.value);
        EXPECT_EQ(result.name, c.name) << c.value;
        EXPECT_EQ(result.number, c.number) << c.value;
    }
}

// 99999999999 is above the largest int, so stoi throws. The number falls back to 0 and the
// exception text ends the debug line.
TEST(SplitInputName, NumberTooLargeIsZeroWithDebugMessage) {
    hollin_test::clearLog();
    const auto result = splitInputName("Analog 99999999999");
    EXPECT_EQ(result.name, "Analog");
    EXPECT_EQ(result.number, 0);
    EXPECT_TRUE(logged("[CLIENT] [debug] Error parsing number from string: \"Analog 99999999999\" "
                       "stoi argument out of range"));
}

// The value is the client's: a long one is cut as a path is.
TEST(SplitInputName, LongValueIsCutInTheDebugMessage) {
    // The quoted part of the message keeps 300 characters: the 18 of "Analog 99999999999" plus 282
    // 'x'. It then gives the full length, 18 + 100000 = 100018.
    hollin_test::clearLog();
    const std::string value = "Analog 99999999999" + std::string(100000, 'x');
    EXPECT_EQ(splitInputName(value).number, 0);
    EXPECT_TRUE(logged("[CLIENT] [debug] Error parsing number from string: \"Analog 99999999999" + std::string(282, 'x') +
                       "\" ... (100018 characters) stoi argument out of range"));
    // No captured line may exceed 500 characters, whatever the client sent.
    for (const auto& line : lumeko::common::log::testing::capturedLines())
        EXPECT_LE(line.message.size(), 500u) << line.message.substr(0, 200);
}

// Each QVariant kind with a JSON counterpart maps to it: int to integer, quint64 to unsigned, an
// invalid QVariant to null. A float is not among them, so it arrives as the string "1.5".
TEST(VariantJson, MapRoundTrip) {
    QVariantMap map;
    map["i"] = 5;
    map["d"] = 0.5;
    map["s"] = QString("täxt");
    map["b"] = true;
    map["u"] = QVariant::fromValue<quint64>(7);
    map["list"] = QVariantList{1, QString("two"), QVariant()};
    map["strings"] = QStringList{"a", "b"};
    map["nested"] = QVariantMap{{"x", QVariant()}};
    map["float"] = QVariant::fromValue(1.5f);
    const json j = variantMapToJson(map);
    EXPECT_TRUE(j["i"].is_number_integer());
    EXPECT_TRUE(j["d"].is_number_float());
    EXPECT_EQ(j["s"], "täxt");
    EXPECT_EQ(j["b"], true);
    EXPECT_TRUE(j["u"].is_number_unsigned());
    EXPECT_EQ(j["list"], json::parse(R"([1, "two", null])"));
    EXPECT_EQ(j["strings"], json::parse(R"(["a", "b"])"));
    EXPECT_TRUE(j["nested"]["x"].is_null());
    EXPECT_EQ(j["float"], "1.5");  // other kinds travel as their text

    // On the way back every JSON integer becomes LongLong, even the unsigned 7, and null becomes
    // an invalid QVariant again.
    const QVariantMap back = jsonToVariantMap(j);
    EXPECT_EQ(back["i"].typeId(), QMetaType::LongLong);
    EXPECT_EQ(back["i"].toLongLong(), 5);
    EXPECT_EQ(back["d"].typeId(), QMetaType::Double);
    EXPECT_EQ(back["s"].toString(), QString("täxt"));
    EXPECT_FALSE(back["nested"].toMap()["x"].isValid());
    EXPECT_EQ(back["u"].typeId(), QMetaType::LongLong);
}

// A JSON array is not an object, so it yields an empty map rather than an error.
TEST(VariantJson, NonObjectGivesEmptyMapAndBigUnsignedWraps) {
    EXPECT_TRUE(jsonToVariantMap(json::array({1, 2})).isEmpty());
    // The largest uint64 is stored as LongLong and wraps to -1.
    EXPECT_EQ(jsonToVariant(json(std::uint64_t{18446744073709551615ULL})).toLongLong(), -1);
}

// The candidate next to the program folder (root/bin becomes root/hollin) is tried first. When it
// exists it is returned cleaned and logged as found.
TEST(FindDirectory, NextToTheProgramFolder) {
    QTemporaryDir root;
    ASSERT_TRUE(QDir(root.path()).mkpath("bin"));
    ASSERT_TRUE(QDir(root.path()).mkpath("hollin"));
    hollin_test::clearLog();
    EXPECT_EQ(findDirectory(root.path() + "/bin", "/hollin"), QDir::cleanPath(root.path() + "/hollin"));
    EXPECT_TRUE(logged(" directory found:"));
}

// With no sibling folder, root/share/hollin is picked. The trailing slash on the program folder
// changes nothing.
TEST(FindDirectory, InstalledDataFolder) {
    QTemporaryDir root;
    ASSERT_TRUE(QDir(root.path()).mkpath("bin"));
    ASSERT_TRUE(QDir(root.path()).mkpath("share/hollin"));
    EXPECT_EQ(findDirectory(root.path() + "/bin/", "/hollin"), QDir::cleanPath(root.path() + "/share/hollin"));
}

// When no candidate exists, the sibling path is still returned, and a warning names both the
// folder and the path.
TEST(FindDirectory, NeitherExistsReturnsTheCandidateWithWarning) {
    QTemporaryDir root;
    ASSERT_TRUE(QDir(root.path()).mkpath("a/bin"));
    hollin_test::clearLog();
    const QString expected = QDir::cleanPath(root.path() + "/a/hollin");
    EXPECT_EQ(findDirectory(root.path() + "/a/bin", "/hollin"), expected);
    EXPECT_TRUE(logged(("[CLIENT] [warning] \"/hollin\"  directory not found: \"" + expected + "\"").toStdString()));
}

// The application directory is one level above bin and the development root is two levels above.
// Each one warns on its own when missing.
TEST(FindDirectory, MissingParentWarns) {
    hollin_test::clearLog();
    applicationParentDirectory("/no/such/place/bin");
    EXPECT_TRUE(logged("[CLIENT] [warning] ApplicationDirectory not found: \"/no/such/place\""));
    developmentRootDirectory("/no/such/place/bin");
    EXPECT_TRUE(logged("[CLIENT] [warning] DevelopmentProjectDirectory not found: \"/no/such\""));
}

// HLN_WS_PORT supplies the default, and --wsPort overrides it, even with 0. A non-numeric port
// gives 0, and unknown options are skipped. A project is taken only when the last argument ends in
// lower-case ".hln". The path is kept exactly as written.
TEST(StartupOptionsTest, TableOfCommandLines) {
    struct Case {
        const char* env;  // HLN_WS_PORT, nullptr: unset
        QStringList args;
        int port;
        QString project;
    } cases[] = {
        {nullptr, {"hollin"}, 0, ""},
        {"9000", {"hollin"}, 9000, ""},
        {"9000", {"hollin", "--wsPort=0"}, 0, ""},
        {nullptr, {"hollin", "--wsPort", "abc"}, 0, ""},
        {nullptr, {"hollin", "--wsPort=65536"}, 65536, ""},
        {nullptr, {"hollin", "--unknown", "--wsPort=12"}, 12, ""},
        {nullptr, {"hollin", "/work/demo.hln"}, 0, "/work/demo.hln"},
        {nullptr, {"hollin", "demo.HLN"}, 0, ""},
        {nullptr, {"hollin", "demo.hln", "other"}, 0, ""},
        {nullptr, {"hollin", "dir//sub/./demo.hln"}, 0, "dir//sub/./demo.hln"},
        {nullptr, {"/usr/bin/x.hln"}, 0, "/usr/bin/x.hln"},  // the program path alone counts as last argument
    };
    for (const auto& c : cases) {
        // Each case sets or clears the variable, so that one case's port cannot leak into the
        // next.
        if (c.env)
            qputenv("HLN_WS_PORT", c.env);
        else
            qunsetenv("HLN_WS_PORT");
        const auto options = parseStartupOptions(c.args);
        EXPECT_EQ(options.port, c.port) << c.args.join(' ').toStdString();
        EXPECT_EQ(options.startupProject, c.project) << c.args.join(' ').toStdString();
    }
    // Cleared afterwards so that no later test sees the last case's port.
    qunsetenv("HLN_WS_PORT");
}

// Without a list, only an empty origin or a loopback host is accepted, over http or https on any
// port; scheme and host case do not matter. Lookalike hosts, user info, a path, ws or file are
// refused. A listed entry, including "null", matches only with its exact port.
TEST(OriginPolicyTest, TableOfOrigins) {
    const QStringList none;
    const QStringList listed{"null", "http://trusted.example:8000"};
    struct Case {
        QString origin;
        bool plain;
        bool withList;
    } cases[] = {
        {"", true, true},
        {"http://localhost", true, true},
        {"http://localhost:8080", true, true},
        {"https://127.0.0.1:443", true, true},
        {"http://[::1]:9000", true, true},
        {"HTTP://LOCALHOST:1", true, true},
        {"null", false, true},
        {"file://", false, false},
        {"http://evil.example", false, false},
        {"http://localhost.evil.example", false, false},
        {"http://127.0.0.1.evil.example", false, false},
        {"http://user@localhost", false, false},
        {"http://localhost/path", false, false},
        {"ws://localhost", false, false},
        {"http://trusted.example:8000", false, true},
        {"http://trusted.example:8001", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isOriginAllowed(c.origin, none), c.plain) << c.origin.toStdString();
        EXPECT_EQ(isOriginAllowed(c.origin, listed), c.withList) << c.origin.toStdString();
    }
}

// The variable is split on commas. Entries are trimmed, lower-cased and stripped of a trailing
// slash, and empty ones are dropped. Unset gives an empty list.
TEST(OriginPolicyTest, ListFromEnvironment) {
    qputenv("HLN_ALLOWED_ORIGINS", " null ,HTTP://Trusted.Example:8000/,, ");
    EXPECT_EQ(allowedOriginsFromEnvironment(), (QStringList{"null", "http://trusted.example:8000"}));
    qunsetenv("HLN_ALLOWED_ORIGINS");
    EXPECT_TRUE(allowedOriginsFromEnvironment().isEmpty());
}

// Only local files inside the folder are allowed, judged after resolving ".." and the symbolic
// link "escape". The sibling "hollin-other", which shares the prefix, stays outside. http, https
// and mailto open externally, while javascript and qrc are neither allowed nor opened.
TEST(WebNavigationTest, OnlyTheWebFolder) {
    QTemporaryDir root;
    QDir(root.path()).mkpath("hollin/sub");
    QDir(root.path()).mkpath("hollin-other");
    QFile::link(root.path() + "/hollin-other", root.path() + "/hollin/escape");
    const QUrl folder = QUrl::fromLocalFile(root.path() + "/hollin");
    WebNavigation navigation;
    navigation.setFolder(folder);
    struct Case {
        QUrl url;
        bool allowed;
        bool external;
    } cases[] = {
        {QUrl::fromLocalFile(root.path() + "/hollin/index.html"), true, false},
        {QUrl::fromLocalFile(root.path() + "/hollin/index.html#devices"), true, false},
        {QUrl::fromLocalFile(root.path() + "/hollin/sub/page.html"), true, false},
        {QUrl::fromLocalFile(root.path() + "/hollin/../hollin-other/x.html"), false, false},
        {QUrl::fromLocalFile(root.path() + "/hollin-other/x.html"), false, false},
        {QUrl::fromLocalFile(root.path() + "/hollin/escape/x.html"), false, false},
        {QUrl::fromLocalFile("/etc/passwd"), false, false},
        {QUrl("https://example.com/"), false, true},
        {QUrl("http://example.com/"), false, true},
        {QUrl("mailto:someone@example.com"), false, true},
        {QUrl("javascript:alert(1)"), false, false},
        {QUrl("qrc:/main.qml"), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(navigation.allows(c.url), c.allowed) << c.url.toString().toStdString();
        EXPECT_EQ(navigation.opensExternally(c.url), c.external) << c.url.toString().toStdString();
    }
}

// The first advance sends the whole document as one replace at the root path "". After that, only
// differences are sent: nothing for equal content, even from a new object; a field path for a
// changed value; "/services/-" for an appended device.
TEST(ChangeSetTest, FirstFullThenDifferences) {
    const auto object = [](const char* text) {
        return std::make_shared<const DeviceObject>(DeviceObject{json::parse(text)});
    };
    const auto a = object(R"({"power": true, "serviceName": "A"})");
    const auto aOff = object(R"({"power": false, "serviceName": "A"})");
    const auto b = object(R"({"serviceName": "B"})");
    ChangeSetState state;
    // Null until the first advance, which is why that advance is a full replace.
    EXPECT_TRUE(state.isNull());
    EXPECT_EQ(state.advance({a}), json::parse(R"([{"op": "replace", "path": "", "value": {"services": [)" +
                                              a->value.dump() + "]}}]"));
    EXPECT_EQ(state.advance({a}), json::array());
    // An equal object built anew is no change either.
    EXPECT_EQ(state.advance({object(R"({"power": true, "serviceName": "A"})")}), json::array());
    EXPECT_EQ(state.advance({aOff}), json::parse(R"([{"op": "replace", "path": "/services/0/power", "value": false}])"));
    EXPECT_EQ(state.advance({aOff, b}),
              json::parse(R"([{"op": "add", "path": "/services/-", "value": {"serviceName": "B"}}])"));
    // After a reset the state is back at its start, so the next advance is a full replace again,
    // even though the devices are unchanged.
    state.reset();
    EXPECT_EQ(state.advance({aOff, b})[0]["op"], "replace");
}
