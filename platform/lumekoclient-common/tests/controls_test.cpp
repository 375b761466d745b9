// The QML module: importable by a program that links the library, sheets applied to controls.
#include <gtest/gtest.h>

#include <memory>

#include <QColor>
#include <QFile>
#include <QFont>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTemporaryDir>

#include "qt_app.h"

namespace {

// Compiles the QML under a qrc URL. A failed create is reported with the component's errors and
// returns null, so callers assert on the result.
std::unique_ptr<QObject> create(QQmlEngine& engine, const QByteArray& qml) {
    QQmlComponent component(&engine);
    component.setData(qml, QUrl("qrc:/controls-test.qml"));
    std::unique_ptr<QObject> object(component.create());
    EXPECT_TRUE(object) << component.errorString().toStdString();
    return object;
}

// Searches recursively by objectName. A missing name fails the test and yields null.
QObject* child(QObject* root, const char* name) {
    auto* found = root->findChild<QObject*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// Both sources are bindings on root properties, so a test can swap the program sheet by setting
// root.appSheet and expect the style engine to reload it.
const QByteArray kPreamble = R"(
import QtQuick
import LumekoClient.Control 1.0
Item {
    id: root
    width: 400; height: 300
    property string dir: "qrc:/style/"
    property string appSheet: dir + "app.dark.style"
    LStyleEngineSetup {
        id: setup
        engine.styleSheetSource: root.appSheet
        engine.defaultStyleSheetSource: root.dir + "lumeko" + "." + "dark" + ".style"
    }
    LScreen {
        objectName: "screen"
        LText { objectName: "text"; text: "<b>Amp</b> One" }
        LLabel { objectName: "label"; text: "Label"; showLine: true }
        LButton { objectName: "button"; text: "Quit" }
        Text { objectName: "styled"; text: "<b>Amp</b> One"; textFormat: Text.StyledText }
    }
}
)";

}  // namespace

TEST(Controls, DefaultSheetIsAResource) {
    testApplication();
    // The default dark sheet is compiled into the library as a resource.
    QFile sheet(":/style/lumeko.dark.style");
    ASSERT_TRUE(sheet.open(QIODevice::ReadOnly));
    EXPECT_TRUE(sheet.readAll().contains("LScreen"));
}

TEST(Controls, ThemedByTheDefaultSheet) {
    testApplication();
    QQmlEngine engine;
    auto root = create(engine, kPreamble);
    ASSERT_TRUE(root);
    auto* screen = child(root.get(), "screen");
    auto* text = child(root.get(), "text");
    auto* button = child(root.get(), "button");
    ASSERT_TRUE(screen && text && button);
    // Each expected value comes through the sheets bound in the preamble, so editing the default
    // dark sheet changes these expectations.
    EXPECT_EQ(screen->property("color").value<QColor>(), QColor("#1e2125"));
    EXPECT_EQ(text->property("color").value<QColor>(), QColor("#e4e7eb"));
    EXPECT_EQ(text->property("font").value<QFont>().pixelSize(), 14);
    EXPECT_EQ(text->property("font").value<QFont>().family(), "DejaVu Sans");
    EXPECT_EQ(child(root.get(), "label")->property("color").value<QColor>(), QColor("#cfd4da"));
    EXPECT_DOUBLE_EQ(button->property("implicitHeight").toDouble(), 30);
    // The screen fills its parent.
    EXPECT_DOUBLE_EQ(qobject_cast<QQuickItem*>(screen)->width(), 400);
}

TEST(Controls, TextIsPlainByDefault) {
    testApplication();
    QQmlEngine engine;
    auto root = create(engine, kPreamble);
    ASSERT_TRUE(root);
    for (const char* name : {"text", "label"}) {
        auto* item = child(root.get(), name);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->property("textFormat").toInt(), 0) << name;  // Text.PlainText
    }
    // Markup shows as typed: the tags are laid out as characters, so the text is wider
    // than the same text read as markup.
    const double plain = child(root.get(), "text")->property("contentWidth").toDouble();
    const double styled = child(root.get(), "styled")->property("contentWidth").toDouble();
    // As plain text, "<b>Amp</b> One" lays out 14 characters against the 7 shown when styled,
    // about twice the width. The factor 1.3 leaves room for differing glyph widths.
    EXPECT_GT(plain, styled * 1.3);
}

TEST(Controls, ProgramSheetOverridesAndFollowsItsSource) {
    testApplication();
    // The sheets are written to a temporary directory, so they are read through load's local-file
    // path.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile app(dir.filePath("app.dark.style"));
    ASSERT_TRUE(app.open(QIODevice::WriteOnly));
    // Only LText is overridden. LScreen has no rule here, so its colour still comes from the
    // default sheet.
    app.write("LText { foreground: #ff8800; font-size: 20 }\n");
    app.close();
    QFile broken(dir.filePath("broken.style"));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    // The block is never closed, so parse fails with "missing '}'" and load gives an empty sheet.
    broken.write("LText { foreground: #00ff00\n");
    broken.close();

    QQmlEngine engine;
    auto root = create(engine, kPreamble);
    ASSERT_TRUE(root);
    auto* text = child(root.get(), "text");
    ASSERT_NE(text, nullptr);
    // The binding in LStyleEngineSetup passes the new URL to setStyleSheetSource, which reloads
    // the sheet and emits styleChanged. The colour is then read with no event loop run.
    root->setProperty("appSheet", QUrl::fromLocalFile(dir.filePath("app.dark.style")).toString());
    EXPECT_EQ(text->property("color").value<QColor>(), QColor("#ff8800"));
    EXPECT_EQ(text->property("font").value<QFont>().pixelSize(), 20);
    // The screen keeps the default sheet's values.
    EXPECT_EQ(child(root.get(), "screen")->property("color").value<QColor>(), QColor("#1e2125"));

    // A broken or missing sheet counts as empty: the defaults come back.
    for (const QString& source : {QUrl::fromLocalFile(dir.filePath("broken.style")).toString(),
                                  QStringLiteral("qrc:/style/none.dark.style")}) {
        // The broken file fails to parse and the missing resource cannot be opened, so each gives
        // an empty program sheet and only the default values remain.
        root->setProperty("appSheet", source);
        EXPECT_EQ(text->property("color").value<QColor>(), QColor("#e4e7eb")) << source.toStdString();
    }
}

// The attached LStyleSet is read through ordinary properties of the root, not from inside the
// controls.
TEST(Controls, AttachedStyleSetIsReadableFromOutside) {
    testApplication();
    QQmlEngine engine;
    auto root = create(engine, R"(
import QtQuick
import LumekoClient.Control 1.0
Item {
    LStyleEngineSetup { engine.defaultStyleSheetSource: "qrc:/style/lumeko.dark.style" }
    LScreen { id: screen }
    LLabel { id: panelsfound; text: "Panels found: " }
    property color borderColour: panelsfound.LStyleSet.foreground
    property color fill: screen.LStyleSet.background
    property var hover: button.LStyleSet.values.hover
    property string buttonClass: button.LStyleSet.styleClass
    property string rectangleClass: plain.LStyleSet.styleClass
    LButton { id: button }
    Rectangle { id: plain }
}
)");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->property("borderColour").value<QColor>(), QColor("#cfd4da"));
    EXPECT_EQ(root->property("fill").value<QColor>(), QColor("#1e2125"));
    // values.hover arrives as a QColor because the style engine converts "#..." values to colours.
    EXPECT_EQ(root->property("hover").value<QColor>(), QColor("#414952"));
    EXPECT_EQ(root->property("buttonClass").toString(), "LButton");
    // A Rectangle has no sheet rule but still gets a class: its class name with the QQuick prefix
    // removed.
    EXPECT_EQ(root->property("rectangleClass").toString(), "Rectangle");
}

TEST(Controls, ThemeSelectorCreatesTheThemeFromItsComponent) {
    testApplication();
    QQmlEngine engine;
    // themeComponent is set during construction, so the theme is made only at the selector's
    // componentComplete.
    auto root = create(engine, R"(
import QtQuick
import LumekoClient.Control 1.0
Item {
    LThemeSelector { id: selector; themeComponent: Component { LTheme { stylesheet: "dark"; hoverEnabled: true } } }
    property string sheet: selector.theme ? selector.theme.stylesheet : ""
    property bool hover: selector.theme ? selector.theme.hoverEnabled : false
}
)");
    ASSERT_TRUE(root);
    // The root's bindings follow themeChanged, since selector.theme may still be null while the
    // root is being built.
    EXPECT_EQ(root->property("sheet").toString(), "dark");
    EXPECT_TRUE(root->property("hover").toBool());
}
