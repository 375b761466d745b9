// The editor's window under a real X server: the page shows in the web view, the
// close handshake runs through the page both ways, and a window whose page is gone
// can still be closed. Screenshots land in the test's build folder.
#include <signal.h>

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QImage>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>
#include <gtest/gtest.h>

#include "LumekoServices.h"
#include "QmlSetup.h"
#include "test_main_env.h"

using lumeko::services::LumekoServices;

namespace {

class WindowEnvironment : public hollin_test::QtEnvironment {
public:
    void SetUp() override {
        // Both calls come before the base SetUp constructs the QApplication: Qt WebEngine must be
        // initialized, and the scene graph API chosen, before the application object exists.
        QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
        QtWebEngineQuick::initialize();
        hollin_test::QtEnvironment::SetUp();
        // The style and the shared types are set after the application exists but before any test
        // loads main.qml.
        QQuickStyle::setStyle("Basic");
        lumeko::services::registerCommonTypes();
    }
};

// Registered during static initialization, so the environment is in place before any test runs;
// GoogleTest owns and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new WindowEnvironment);

// One minute for each wait, whether for the page to load or for a single step of the close
// handshake.
constexpr int kWaitMs = 60000;

// Catches what the window hands to the desktop.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // QDesktopServices calls the slot by its name, so "open" must stay a slot with this signature;
    // the destructor unregisters both schemes so other tests get the default handling back.
    UrlCatcher() {
        QDesktopServices::setUrlHandler("https", this, "open");
        QDesktopServices::setUrlHandler("file", this, "open");
    }
    ~UrlCatcher() override {
        QDesktopServices::unsetUrlHandler("https");
        QDesktopServices::unsetUrlHandler("file");
    }
    // URLs in the order they reached the desktop, duplicates kept.
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls.push_back(url); }
};

class EditorWindow : public ::testing::Test {
protected:
    void open(const QString& htmlDir, const QString& startupProject = {}) {
        // Each test gets a fresh engine, and setUpWindowMode runs before main.qml loads so the QML
        // sees that setup. A failed ASSERT here returns only from open, not from the calling test.
        engine = std::make_unique<QQmlApplicationEngine>();
        lumeko::services::setUpWindowMode(*engine, htmlDir, startupProject);
        engine->load(QUrl("qrc:/main.qml"));
        ASSERT_EQ(engine->rootObjects().size(), 1);
        window = qobject_cast<QQuickWindow*>(engine->rootObjects().first());
        ASSERT_NE(window, nullptr);
        services = window->findChild<LumekoServices*>();
        ASSERT_NE(services, nullptr);
        view = window->findChild<QObject*>("webEngineView");
        ASSERT_NE(view, nullptr);
    }

    // Waits until the page talks to the backend (it polls for change sets).
    void waitForPage() {
        // The spy counts only emissions after this point; two are required so the page is polling
        // repeatedly and not just once.
        QSignalSpy polled(services, &LumekoServices::receive);
        ASSERT_TRUE(hollin_test::waitUntil([&] { return polled.count() >= 2; }, kWaitMs));
    }

    void runJavaScript(const QString& script) {
        // The view is held as a plain QObject, so the call goes by method name; it fails if the
        // view has no invokable runJavaScript. The script's result is never read back.
        ASSERT_TRUE(QMetaObject::invokeMethod(view, "runJavaScript", Q_ARG(QString, script)));
    }

    // The page answers through its title, which the view reports.
    QString pageAnswer(const QString& expression) {
        // Polls up to 100 × 50 ms = 5 s until the title differs from "Hollin". For example,
        // dialogHidden yields "true" or "false". An expression whose text is "Hollin", or a page
        // that never answers, returns "Hollin" after the full 5 s.
        runJavaScript("document.title = String(" + expression + ")");
        QString title;
        for (int i = 0; i < 100; ++i) {
            QTest::qWait(50);
            title = view->property("title").toString();
            if (title != "Hollin") break;
        }
        // The title is reset, and the next loop waits for it, so the following call cannot read
        // this answer as its own.
        runJavaScript("document.title = 'Hollin'");
        for (int i = 0; i < 100 && view->property("title").toString() != "Hollin"; ++i) QTest::qWait(50);
        return title;
    }

    QString dialogHidden() { return pageAnswer("document.getElementById('close-dialog').hidden"); }

    QString webDir() const { return HOLLIN_WEB_DIR; }

    void TearDown() override {
        // Destroying the engine destroys the window and view, which turns the QPointers null; the
        // short wait lets deferred deletions run before the next test starts.
        engine.reset();
        QTest::qWait(100);
    }

    std::unique_ptr<QQmlApplicationEngine> engine;
    QPointer<QQuickWindow> window;
    QPointer<LumekoServices> services;
    QPointer<QObject> view;
};

TEST_F(EditorWindow, ShowsThePageAndClosesWhenThePageAgrees) {
    // The startup path does not exist; the test only checks that the text is passed on to the
    // services object and the page.
    open(webDir(), "/nowhere/demo.hln");
    EXPECT_EQ(window->title(), QString("Hollin"));
    EXPECT_EQ(window->width(), 1200);
    EXPECT_EQ(window->height(), 1000);
    EXPECT_EQ(services->startupProject(), QString("/nowhere/demo.hln"));
    waitForPage();
    EXPECT_EQ(pageAnswer("document.getElementById('connection-status').textContent"), QString("connected"));
    EXPECT_EQ(pageAnswer("window.hollin.services.startupProject"), QString("/nowhere/demo.hln"));

    const QImage shot = window->grabWindow();
    ASSERT_FALSE(shot.isNull());
    shot.save(QString(HOLLIN_SHOT_DIR) + "/hollin-window.png");
    // The page's dark background and lighter text are both there.
    int background = 0, light = 0;
    // Every second pixel in each direction is sampled. For a 1200×1000 shot that is 600×500 =
    // 300000 samples, so the 150000 threshold means at least half of the samples are exactly
    // 0x1e1f22.
    for (int y = 0; y < shot.height(); y += 2)
        for (int x = 0; x < shot.width(); x += 2) {
            const QColor c = shot.pixelColor(x, y);
            if (c.red() == 0x1e && c.green() == 0x1f && c.blue() == 0x22) ++background;
            if (c.lightness() > 180) ++light;
        }
    EXPECT_GT(background, shot.width() * shot.height() / 8);
    EXPECT_GT(light, 200);

    QSignalSpy requested(services, &LumekoServices::requestCloseWindow);
    QSignalSpy acknowledged(services, &LumekoServices::acknowledgeCloseWindow);
    // requestCloseWindow is counted right after close() with no waiting, so it is emitted
    // synchronously. The acknowledgement then comes back from the page, and only after that does
    // the window hide.
    window->close();
    EXPECT_EQ(requested.count(), 1);
    ASSERT_TRUE(hollin_test::waitUntil([&] { return acknowledged.count() == 1; }, kWaitMs));
    ASSERT_TRUE(hollin_test::waitUntil([&] { return !window->isVisible(); }, kWaitMs));
}

TEST_F(EditorWindow, UnsavedChangesAskFirst) {
    open(webDir());
    waitForPage();
    // Setting value from script fires no input event, so one is dispatched to make the page mark
    // itself dirty.
    runJavaScript("const t = document.getElementById('speaker-database'); t.value = 'changed';"
                  "t.dispatchEvent(new Event('input'));");
    ASSERT_TRUE(hollin_test::waitUntil([&] { return pageAnswer("window.hollin.dirty") == "true"; }, kWaitMs));

    QSignalSpy acknowledged(services, &LumekoServices::acknowledgeCloseWindow);
    // With unsaved changes, close only shows the page's dialog: no acknowledgement is sent and the
    // window stays.
    window->close();
    ASSERT_TRUE(hollin_test::waitUntil([&] { return dialogHidden() == "false"; }, kWaitMs));
    window->grabWindow().save(QString(HOLLIN_SHOT_DIR) + "/hollin-window-unsaved.png");
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(acknowledged.count(), 0);

    runJavaScript("document.getElementById('close-cancel').click()");
    ASSERT_TRUE(hollin_test::waitUntil([&] { return dialogHidden() == "true"; }, kWaitMs));
    EXPECT_TRUE(window->isVisible());

    // A second close after cancelling shows the dialog again, so cancelling leaves no pending
    // close behind; discard then acknowledges exactly once.
    window->close();
    ASSERT_TRUE(hollin_test::waitUntil([&] { return dialogHidden() == "false"; }, kWaitMs));
    runJavaScript("document.getElementById('close-discard').click()");
    ASSERT_TRUE(hollin_test::waitUntil([&] { return !window->isVisible(); }, kWaitMs));
    EXPECT_EQ(acknowledged.count(), 1);
}

TEST_F(EditorWindow, ThePageMayCloseFirst) {
    open(webDir());
    waitForPage();
    QSignalSpy requested(services, &LumekoServices::requestCloseWindow);
    runJavaScript("window.hollin.services.closeWindow()");
    ASSERT_TRUE(hollin_test::waitUntil([&] { return !window->isVisible(); }, kWaitMs));
    // When the page starts the close, the window hides without asking the page again.
    EXPECT_EQ(requested.count(), 0);
}

// A file dialog the page asks for opens in the folder of the last one, its answer reaches the
// page, and a further call while it is open is answered at once with the empty name.
TEST_F(EditorWindow, FileDialogAnswersThePage) {
    // Built before open, so the settings path is redirected before the program reads
    // lastDirectory.
    const hollin_test::DialogFolders folders;
    ASSERT_TRUE(folders.projectsMade);
    const QTemporaryDir& work = folders.work;
    const QString chosen = work.filePath("projects/new.hln");
    open(webDir());
    waitForPage();
    QString startFolder;
    QString further = "<not called>";
    QTimer answer;
    // The page's dialog is modal, so this 20 ms timer fires inside the dialog's own event loop. It
    // stops on the first dialog it finds so that dialog is handled only once, and it makes the
    // nested call while the dialog is still open.
    QObject::connect(&answer, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog) return;
        answer.stop();
        startFolder = dialog->directory().absolutePath();
        further = services->openFileDialog("*");
        // The dialog writes the name into its name field only while that field has no focus.
        if (QWidget* focus = dialog->focusWidget()) focus->clearFocus();
        dialog->selectFile(chosen);
        QMetaObject::invokeMethod(dialog, "accept");
    });
    answer.start(20);
    // The page's callback stores the chosen name where pageAnswer can read it back.
    runJavaScript("window.hollin.services.openSaveAsDialog('*', r => { window.dialogAnswer = r; })");
    ASSERT_TRUE(hollin_test::waitUntil([&] { return pageAnswer("window.dialogAnswer") == chosen; }, kWaitMs));
    EXPECT_EQ(startFolder, work.path());
    EXPECT_EQ(further, QString());
    // After accepting, lastDirectory becomes the folder of the chosen file, work/projects, rather
    // than the folder the dialog started in.
    EXPECT_EQ(QSettings("Qorvan Audio GmbH", "Hollin").value("lastDirectory").toString(), work.filePath("projects"));
}

TEST_F(EditorWindow, StaysOnTheWebFolder) {
    // Registered before the page opens, so any https or file URL handed to the desktop during the
    // test is recorded.
    UrlCatcher catcher;
    open(webDir());
    waitForPage();
    const QUrl start = view->property("url").toUrl();
    // Two ways of leaving for a local file are tried; the wait for the link's URL below also gives
    // them time to act.
    runJavaScript("location.href = 'file:///etc/hostname'");
    runJavaScript("window.open('file:///etc/hostname')");
    // A link to the web goes to the desktop's browser instead.
    runJavaScript("const a = document.createElement('a'); a.href = 'https://example.com/manual';"
                  "document.body.append(a); a.click();");
    ASSERT_TRUE(hollin_test::waitUntil([&] { return !catcher.urls.isEmpty(); }, kWaitMs));
    EXPECT_EQ(catcher.urls.first(), QUrl("https://example.com/manual"));
    // Still the same page: it keeps polling the backend.
    QSignalSpy polled(services, &LumekoServices::receive);
    // Six polls, all counted after the navigation attempts. Together with the unchanged URL and a
    // single top-level window, they show that window.open made no new window and the page was not
    // replaced.
    ASSERT_TRUE(hollin_test::waitUntil([&] { return polled.count() >= 6; }, kWaitMs));
    EXPECT_EQ(view->property("url").toUrl(), start);
    EXPECT_EQ(QGuiApplication::topLevelWindows().size(), 1);
    EXPECT_EQ(catcher.urls.size(), 1);  // the refused file pages went nowhere
}

TEST_F(EditorWindow, PageThatNeverLoadedDoesNotHoldTheWindow) {
    QTemporaryDir empty;
    open(empty.path());
    // The load of the missing index.html fails.
    ASSERT_TRUE(hollin_test::waitUntil(
        [&] { return !view->property("loading").toBool() && view->property("loadProgress").toInt() == 100; }, kWaitMs));
    QSignalSpy requested(services, &LumekoServices::requestCloseWindow);
    window->close();
    ASSERT_TRUE(hollin_test::waitUntil([&] { return !window->isVisible(); }, kWaitMs));
    // No request goes to the page; the window closes directly.
    EXPECT_EQ(requested.count(), 0);
}

TEST_F(EditorWindow, DeadRendererDoesNotHoldTheWindow) {
    open(webDir());
    waitForPage();
    const qint64 pid = view->property("renderProcessPid").toLongLong();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(window->property("pageReady").toBool());
    // SIGKILL is signal 9; ::kill returns non-zero if the process cannot be signalled.
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(hollin_test::waitUntil([&] { return !window->property("pageReady").toBool(); }, kWaitMs));
    // Said in the log, with the signal as its exit code.
    EXPECT_TRUE(hollin_test::logged("[qml] [warning] The page's process ended (termination status "));
    // The text reaches the capture through the Qt message handler that QtEnvironment installs.
    EXPECT_TRUE(hollin_test::logged(", exit code 9): the page stays empty until the editor is started again"));
    window->close();
    ASSERT_TRUE(hollin_test::waitUntil([&] { return !window->isVisible(); }, kWaitMs));
}

}  // namespace

#include "window_test.moc"
