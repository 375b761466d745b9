// The control launcher's selection steps against a real viewer application and in-process
// keyword server (on its fixed port 27999), with the log lines they write.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <gtest/gtest.h>

#include <lumeko/common/log/CaptureSink.h>
#include <lumeko/common/log/Logger.h>
#include <zt7/client/ViewerGuiApplication.h>

#include "ControlConnection.h"
#include "KeywordServerSelection.h"
#include "qtmessagetologger.h"

namespace {

namespace capture = lumeko::common::log::testing;

// QCoreApplication keeps references to argc and argv, so both need static storage that outlives
// the application.
int argc = 1;
char name[] = "control-tests";
char* argv[] = {name, nullptr};

// One viewer serves the whole test program. It is created on first use and never deleted. The
// logger and the Qt message handler are set up before it is constructed, so its own log lines
// reach the logger.
zt7::client::ViewerGuiApplication& viewer() {
    static zt7::client::ViewerGuiApplication* app = [] {
        lumeko::common::log::LoggerConfig config;
        config.level = 0;
        config.logToConsole = false;
        lumeko::common::log::initializeLogger(config);
        qInstallMessageHandler(qtMessageToLogger);
        return new zt7::client::ViewerGuiApplication(argc, argv);
    }();
    return *app;
}

// A line counts only if its message is exactly the launcher info prefix followed by the text. A
// line that merely contains the text does not count.
int count(const std::string& text) {
    int n = 0;
    for (const auto& line : capture::capturedLines())
        if (line.message == "[launcher] [info] " + text) ++n;
    return n;
}

// The condition is polled for up to 10 seconds, with events processed in 20 ms slices between
// checks. It is checked once more after the time runs out.
bool waitFor(const std::function<bool()>& condition) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 10000) {
        if (condition()) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return condition();
}

class SelectionTest : public ::testing::Test {
protected:
    // currentUrl is cleared so that the first selection of each test is never taken as a repeat of
    // the previous test's last one. The callback hands each selection to the connection function
    // along with this test's server_.
    void SetUp() override {
        viewer();
        capture::startCapture();
        keywordServerSelection().currentUrl.clear();
        keywordServerSelection().selectionCallback = [this](const QString& selection, bool reload) {
            zantero::connectToServerOnKeywordServerSelectionChanged(viewer(), server_, selection, reload);
        };
    }
    // The callback is removed before the server stops. The server is stopped only if a selection
    // ever allocated it.
    void TearDown() override {
        keywordServerSelection().selectionCallback = nullptr;
        if (server_) zantero::stopInprocServer(*server_);
        server_.reset();
        capture::stopCapture();
    }
    // Listening means the in-process server exists and its WebSocket server is bound to the fixed
    // port 27999.
    bool listening() const { return server_ && server_->websocketServer && server_->websocketServer->getPort() == 27999; }
    std::unique_ptr<zantero::KeywordServer> server_;
};

// Going inproc, then a URL, then inproc again reuses the first allocation. It counts one
// allocation, two starts, one stop and one client URL.
TEST_F(SelectionTest, InprocThenUrlThenInprocRestartsWithoutNewAllocation) {
    keywordServerSelection().url("inproc");
    ASSERT_TRUE(listening());
    EXPECT_TRUE(capture::captured(R"(LKeywordServerSelection::url "inproc")"));
    const auto* allocated = server_.get();
    keywordServerSelection().url("ws://127.0.0.1:9");
    EXPECT_FALSE(listening());
    EXPECT_EQ(viewer().endpoint().toStdString(), "ws://127.0.0.1:9");
    keywordServerSelection().url("inproc");
    EXPECT_TRUE(listening());
    EXPECT_EQ(server_.get(), allocated);
    EXPECT_EQ(count("allocating server"), 1);
    EXPECT_EQ(count("starting server"), 2);
    EXPECT_EQ(count("stopping server"), 1);
    EXPECT_EQ(count("setting client url"), 1);
}

// Repeating a selection is ignored unless the reload flag is set. A reloaded "inproc" stops the
// running server and starts it again, without a new allocation.
TEST_F(SelectionTest, SameSelectionOnlyWithReload) {
    keywordServerSelection().url("ws://127.0.0.1:9");
    keywordServerSelection().url("ws://127.0.0.1:9");
    EXPECT_EQ(count("setting client url"), 1);
    keywordServerSelection().url("ws://127.0.0.1:9", true);
    EXPECT_EQ(count("setting client url"), 2);
    keywordServerSelection().url("inproc");
    keywordServerSelection().url("inproc");
    EXPECT_EQ(count("starting server"), 1);
    keywordServerSelection().url("inproc", true);
    EXPECT_TRUE(listening());
    EXPECT_EQ(count("stopping server"), 1);
    EXPECT_EQ(count("starting server"), 2);
    EXPECT_EQ(count("allocating server"), 1);
}

// An empty selection stops the in-process server and hands no URL to the client.
TEST_F(SelectionTest, EmptySelectionStopsAndHandsNothing) {
    keywordServerSelection().url("inproc");
    ASSERT_TRUE(listening());
    keywordServerSelection().url("");
    EXPECT_FALSE(listening());
    EXPECT_EQ(count("stopping server"), 1);
    EXPECT_EQ(count("setting client url"), 0);
    // Stopping again (the program's end does) is harmless.
    zantero::stopInprocServer(*server_);
}

// While the server runs, a set message comes back as a changed event. After an empty selection,
// the traffic that follows must hold no event carrying value 2.
TEST_F(SelectionTest, BridgeCarriesMessagesAndDropsThemWhileStopped) {
    keywordServerSelection().url("inproc");
    ASSERT_TRUE(listening());
    viewer().sendKeyword(R"({"method":"set","keyword":"store/bridge","value":1})");
    EXPECT_TRUE(waitFor([] {
        return viewer().traffic().contains(R"(event {"event":"changed","keyword":"store/bridge","value":1})");
    }));
    keywordServerSelection().url("");
    const auto before = viewer().traffic().size();
    viewer().sendKeyword(R"({"method":"set","keyword":"store/bridge","value":2})");
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    for (const auto& line : viewer().traffic().mid(before))
        EXPECT_FALSE(line.contains(R"("value":2})") && line.startsWith("event")) << line.toStdString();
}

// A separate KeywordServer takes port 27999 first, so the in-process start fails. That failure
// must be logged, not thrown.
TEST_F(SelectionTest, PortTakenIsLoggedNotThrown) {
    zantero::KeywordServer blocker;
    blocker.start();
    EXPECT_NO_THROW(keywordServerSelection().url("inproc"));
    EXPECT_TRUE(capture::captured("the in-process keyword server did not start"));
    blocker.stop();
}

// The port counts as free if a probe can listen on it on the loopback address. The probe releases
// it when it goes out of scope.
bool portFree(quint16 port) {
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, port);
}

// Without a callback (the program's end has taken it) a selection starts and hands on
// nothing, but it is remembered: the same selection later changes nothing, unless reloaded.
TEST_F(SelectionTest, SelectionWithoutCallbackIsRememberedAndStartsNothing) {
    // The callback is saved so that it can be put back later in this test.
    const auto callback = keywordServerSelection().selectionCallback;
    keywordServerSelection().selectionCallback = nullptr;
    keywordServerSelection().url("inproc");
    EXPECT_TRUE(capture::captured(R"(LKeywordServerSelection::url "inproc")"));
    EXPECT_TRUE(portFree(27999));
    EXPECT_EQ(count("allocating server"), 0);

    keywordServerSelection().selectionCallback = callback;
    // With the callback back, the same "inproc" still starts nothing, because it was remembered.
    // Only the reload below starts the server.
    keywordServerSelection().url("inproc");
    EXPECT_TRUE(portFree(27999));
    EXPECT_EQ(count("starting server"), 0);
    keywordServerSelection().url("inproc", true);
    EXPECT_TRUE(listening());
    EXPECT_FALSE(portFree(27999));
    EXPECT_EQ(count("starting server"), 1);
}

}  // namespace
