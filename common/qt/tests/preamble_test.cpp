// The theme preamble in the programs' own windows: each document is loaded from the program's own QML
// module and resources, and the style sheets it makes the style engine read are checked.
#include <gtest/gtest.h>

#include <memory>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlPropertyMap>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QUrl>

#include <lumeko/client/LDpi.h>

#ifdef PREAMBLE_HOLLIN
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

#include "QmlSetup.h"
#endif

namespace {

// One application for the run, deleted at its end: the web engine stops its threads only when the
// application goes, and threads left running into the exit draw while their GL libraries unload.
class ApplicationEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "lumeko-theme-program-tests";
        static char* argv[] = {name, nullptr};
#ifdef PREAMBLE_HOLLIN
        QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
        QtWebEngineQuick::initialize();
#endif
        app_ = std::make_unique<QGuiApplication>(argc, argv);
        QQuickStyle::setStyle("Basic");
#ifdef PREAMBLE_HOLLIN
        lumeko::services::registerCommonTypes();
#else
        qmlRegisterSingletonType<lumeko::client::LDpi>("KDMTool", 1, 0, "LDpi",
                                                       &lumeko::client::LDpi::singletonProvider);
#endif
    }
    void TearDown() override { app_.reset(); }

private:
    std::unique_ptr<QGuiApplication> app_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment);

QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

struct Document {
    const char* url;
    const char* title;
};

void PrintTo(const Document& document, std::ostream* out) { *out << document.url; }

class ProgramPreamble : public ::testing::TestWithParam<Document> {
protected:
    void SetUp() override {
        engine_ = std::make_unique<QQmlApplicationEngine>();
#ifdef PREAMBLE_HOLLIN
        // Window mode's backend and an empty web folder (the page's load error does not matter here);
        // headless mode's port.
        lumeko::services::setUpWindowMode(*engine_, web_.path(), QString());
        engine_->rootContext()->setContextProperty("wsPort", 9000);
#else
        // What the window reads of the panel list, with nothing found.
        model_.insert("firmwarepath", QString());
        model_.insert("firmwarefile", QString());
        model_.insert("localipaddress", QString());
        model_.insert("userdefinedcommand", QString());
        model_.insert("ftpstatus", QString());
        model_.insert("firmwareupdateurl", QString());
        model_.insert("imagefound", false);
        engine_->rootContext()->setContextProperty("myModel", &model_);
        engine_->rootContext()->setContextProperty("filterModel", &rows_);
#endif
        engine_->load(QUrl(QString::fromLatin1(GetParam().url)));
        ASSERT_EQ(engine_->rootObjects().size(), 1);
        window_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().first());
        ASSERT_NE(window_, nullptr);
    }
    void TearDown() override { engine_.reset(); }

    QTemporaryDir web_;
    QQmlPropertyMap model_;
    QStandardItemModel rows_{0, 5};
    std::unique_ptr<QQmlApplicationEngine> engine_;
    QQuickWindow* window_ = nullptr;
};

TEST_P(ProgramPreamble, AsksForTheProgramAndDefaultSheets) {
    EXPECT_EQ(window_->title(), QString::fromUtf8(GetParam().title));
    // The engine's one style engine, which the preamble's LStyleEngineSetup sets up.
    QObject* style = engine_->findChild<QObject*>("lumekoStyleEngine", Qt::FindDirectChildrenOnly);
    ASSERT_NE(style, nullptr);
    const QUrl app = style->property("styleSheetSource").toUrl();
    const QUrl lumeko = style->property("defaultStyleSheetSource").toUrl();
    EXPECT_EQ(app, QUrl("qrc:/style/app.dark.style"));
    EXPECT_EQ(lumeko, QUrl("qrc:/style/lumeko.dark.style"));
    // Both are there: the program's own sheet as shipped, and the control module's default sheet.
    EXPECT_EQ(contents(QLatin1Char(':') + app.path()), contents(QStringLiteral(PROGRAM_STYLE_SHEET)));
    EXPECT_TRUE(QFile::exists(QLatin1Char(':') + lumeko.path()));
    EXPECT_FALSE(contents(QLatin1Char(':') + lumeko.path()).isEmpty());
}

TEST_P(ProgramPreamble, ThemeIsDarkWithTheZoomOfLDpi) {
    // The preamble's objects under their ids: the Theme, the selector's theme made from its component.
    QQmlContext* ids = qmlContext(window_);
    ASSERT_NE(ids, nullptr);
    QObject* theme = ids->objectForName("theme");
    QObject* selector = ids->objectForName("themeSelectorCtrl");
    ASSERT_NE(theme, nullptr);
    ASSERT_NE(selector, nullptr);
    ASSERT_NE(ids->objectForName("styleEngineSetupCtrl"), nullptr);
    QObject* selected = selector->property("theme").value<QObject*>();
    ASSERT_NE(selected, nullptr);
    auto* dpi = engine_->singletonInstance<lumeko::client::LDpi*>(qmlTypeId(PROGRAM_MODULE, 1, 0, "LDpi"));
    ASSERT_NE(dpi, nullptr);
    dpi->setUserZoomFactor(1.25);
    for (QObject* object : {theme, selected}) {
        EXPECT_TRUE(object->inherits("lumeko::client::LTheme"));
        EXPECT_EQ(object->property("stylesheet").toString(), "dark");
        EXPECT_TRUE(object->property("hoverEnabled").toBool());
        EXPECT_DOUBLE_EQ(object->property("dpiZoomFactor").toDouble(), 1.25 * dpi->systemZoomFactor());
    }
    dpi->setUserZoomFactor(1.0);

    // The content sits in the LScreen "screen", which fills the window.
    auto* screen = qobject_cast<QQuickItem*>(ids->objectForName("screen"));
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->width(), window_->width());
    EXPECT_EQ(screen->height(), window_->height());
}

std::string documentName(const ::testing::TestParamInfo<Document>& info) {
    return QUrl(QString::fromLatin1(info.param.url)).fileName().section('.', 0, 0).toStdString();
}

#ifdef PREAMBLE_HOLLIN
INSTANTIATE_TEST_SUITE_P(Hollin, ProgramPreamble,
                         ::testing::Values(Document{"qrc:/main.qml", "Hollin"},
                                           Document{"qrc:/headless.qml", "Hollin"}),
                         documentName);
#else
INSTANTIATE_TEST_SUITE_P(KdmTool, ProgramPreamble,
                         ::testing::Values(Document{"qrc:/main.qml", "KDM1 Service Tool"}), documentName);
#endif

}  // namespace
