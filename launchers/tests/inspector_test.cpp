// The inspectors' pieces without a window: object trees, fallbacks, origin check, pacing.
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

#include <lumeko/server/EntityContext.h>
#include <zt7/server/Application.h>

#include "InspectorAttach.h"
#include "InspectorJson.h"

namespace {

class WithOverlay : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* overlay READ overlay CONSTANT)
    Q_PROPERTY(QObject* other READ other CONSTANT)
    Q_PROPERTY(QString label READ label CONSTANT)
    Q_PROPERTY(QVariantList list READ list CONSTANT)
public:
    QObject* overlay() const { return overlay_; }
    QObject* other() const { return other_; }
    QString label() const { return QStringLiteral("hello"); }
    QVariantList list() const { return {1, 2}; }
    QObject* overlay_ = nullptr;
    QObject* other_ = nullptr;
};

int argc = 1;
char name[] = "inspector-tests";
char* argv[] = {name, nullptr};

QGuiApplication& app() {
    static QGuiApplication application(argc, argv);
    return application;
}

TEST(ObjectTree, LeafHasNoChildrenMember) {
    app();
    QObject leaf;
    leaf.setObjectName("leaf");
    const QJsonObject node = zantero::qobjectToJson(&leaf, 0);
    EXPECT_EQ(node.value("class").toString().toStdString(), "QObject");
    EXPECT_FALSE(node.contains("children"));
    EXPECT_EQ(node.value("properties").toObject().value("objectName").toString().toStdString(), "leaf");
    EXPECT_TRUE(zantero::qobjectToJson(nullptr, 0).isEmpty());
}

TEST(ObjectTree, DeeperThan64LevelsEndsInEmptyObjects) {
    app();
    QObject root;
    QObject* parent = &root;
    for (int i = 0; i < 70; ++i) parent = new QObject(parent);
    QJsonObject node = zantero::qobjectToJson(&root, 0);
    for (int level = 1; level <= 64; ++level) {
        ASSERT_TRUE(node.contains("children")) << level;
        node = node.value("children").toArray().at(0).toObject();
        ASSERT_EQ(node.value("class").toString().toStdString(), "QObject") << level;
    }
    const QJsonArray last = node.value("children").toArray();
    ASSERT_EQ(last.size(), 1);
    EXPECT_TRUE(last.at(0).toObject().isEmpty());  // level 65
}

TEST(ObjectTree, OverlayFirstObjectPointersNeverListed) {
    app();
    WithOverlay object;
    QObject overlay;
    overlay.setObjectName("overlay");
    QObject other;
    other.setObjectName("other");
    object.overlay_ = &overlay;
    object.other_ = &other;
    auto* child = new QObject(&object);
    child->setObjectName("child");
    const QJsonObject node = zantero::qobjectToJson(&object, 0);
    const QJsonObject properties = node.value("properties").toObject();
    EXPECT_FALSE(properties.contains("overlay"));
    EXPECT_FALSE(properties.contains("other"));
    EXPECT_EQ(properties.value("label").toString().toStdString(), "hello");
    EXPECT_FALSE(properties.contains("list"));  // not convertible to text
    const QJsonArray children = node.value("children").toArray();
    ASSERT_EQ(children.size(), 2);
    EXPECT_EQ(children.at(0).toObject().value("properties").toObject().value("objectName").toString().toStdString(),
              "overlay");
    EXPECT_EQ(children.at(1).toObject().value("properties").toObject().value("objectName").toString().toStdString(),
              "child");
}

TEST(Snapshots, FallbacksAreFixedTexts) {
    app();
    // A plain Qt application is no framework client application.
    EXPECT_EQ(zantero::collectClientJson().toStdString(), R"({"source":"client","entities":[]})");
    int count = 1;
    zt7::server::Application server(count, argv);
    EXPECT_EQ(zantero::collectEntitiesJson(server).toStdString(), R"({"source":"server","entities":[]})");
}

TEST(Snapshots, ServerEntitiesInDatabaseOrder) {
    app();
    int count = 1;
    zt7::server::Application server(count, argv);
    server.create();
    server.run();
    const QString text = zantero::collectEntitiesJson(server);
    server.teardown();
    const QJsonObject snapshot = QJsonDocument::fromJson(text.toUtf8()).object();
    EXPECT_TRUE(text.startsWith(R"({"entities":[{"context":)")) << text.toStdString();
    EXPECT_EQ(snapshot.value("source").toString().toStdString(), "server");
    const QJsonArray entities = snapshot.value("entities").toArray();
    ASSERT_GE(entities.size(), 3);
    EXPECT_EQ(entities.at(1).toObject().keys(), QStringList{"zt7/system"});
    EXPECT_EQ(entities.at(1).toObject().value("zt7/system").toObject().value("type").toString().toStdString(),
              "zt7.system");
}

// A registry with an entity context whose database holds nothing: the normal form, with
// the members in key order, unlike the fallback without a context.
TEST(Snapshots, EmptyDatabaseIsTheNormalFormWithNoEntities) {
    app();
    int count = 1;
    zt7::server::Application server(count, argv);
    server.create();
    server.run();
    auto context = server.getGlobals()->get<lumeko::server::EntityContext>();
    ASSERT_TRUE(context);
    context->work([](lumeko::server::EntityContext& c) {
        for (const auto& entity : c.db()->all()) c.db()->remove(entity->key());
    });
    const QString text = zantero::collectEntitiesJson(server);
    server.teardown();
    EXPECT_EQ(text.toStdString(), R"({"entities":[],"source":"server"})");
}

struct OriginCase {
    const char* origin;
    bool allowed;
};

class OriginTest : public ::testing::TestWithParam<OriginCase> {};

TEST_P(OriginTest, OnlyLoopbackOrNone) {
    EXPECT_EQ(zantero::isLoopbackOrigin(QString::fromUtf8(GetParam().origin)), GetParam().allowed)
        << GetParam().origin;
}

const OriginCase kOrigins[] = {
    {"", true},
    {"http://localhost", true},
    {"http://localhost:8080", true},
    {"https://127.0.0.1:3000", true},
    {"http://[::1]:80", true},
    {"HTTP://LOCALHOST", true},
    {"null", false},
    {"file://", false},
    {"http://evil.example", false},
    {"http://localhost.evil.example", false},
    {"http://127.0.0.2", false},
    {"http://user@localhost", false},
    {"ws://localhost", false},
    {"http://localhost/page?x=1", false},
};

INSTANTIATE_TEST_SUITE_P(Table, OriginTest, ::testing::ValuesIn(kOrigins));

TEST(SnapshotPacer, OneInFlightEveryRequestAnsweredBacklogCapped) {
    using Action = zantero::SnapshotPacer::Action;
    zantero::SnapshotPacer pacer(1000);
    EXPECT_EQ(pacer.onRequest(0), Action::Send);
    pacer.sent();
    // While the snapshot is in flight, requests are counted, each to be answered in turn.
    EXPECT_EQ(pacer.onRequest(500), Action::Defer);
    EXPECT_EQ(pacer.onRequest(500), Action::Defer);
    EXPECT_EQ(pacer.onRequest(500), Action::Defer);
    EXPECT_FALSE(pacer.onWritten(200));  // not all written yet
    int answered = 0;
    while (pacer.onWritten(0)) {
        ++answered;
        pacer.sent();
    }
    EXPECT_EQ(answered, 3);
    EXPECT_EQ(pacer.deferred(), 0);
    // Above the cap a request is ignored, not counted.
    pacer.sent();
    EXPECT_EQ(pacer.onRequest(5000), Action::Ignore);
    EXPECT_FALSE(pacer.onWritten(0));
    EXPECT_EQ(pacer.onRequest(0), Action::Send);
}

}  // namespace

#include "inspector_test.moc"
