// Shared by the editor's in-process tests: one application object, Qt messages
// through the program's handler into the logging library's capture.
#pragma once

#include <string>

#include <QApplication>
#include <gtest/gtest.h>

#include <lumeko/common/log/CaptureSink.h>
#include <lumeko/common/log/Logger.h>

#include "qtmessagetologger.h"

namespace hollin_test {

class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "hollin-tests";
        static char* argv[] = {name, nullptr};
        app_ = new QApplication(argc, argv);
        lumeko::common::log::LoggerConfig config;
        config.level = 0;
        config.logToConsole = false;
        lumeko::common::log::initializeLogger(config);
        qInstallMessageHandler(qtMessageToLogger);
        lumeko::common::log::testing::startCapture();
    }
    void TearDown() override {
        qInstallMessageHandler(nullptr);
        lumeko::common::log::terminateLogger();
        delete app_;
    }

private:
    QApplication* app_ = nullptr;
};

inline bool logged(const std::string& text) { return lumeko::common::log::testing::captured(text); }
inline void clearLog() { lumeko::common::log::testing::clearCaptured(); }

}  // namespace hollin_test

#include <functional>

#include <QDeadlineTimer>
#include <QTest>

namespace hollin_test {

// Runs the event loop until the condition holds or the time is up (QTRY_* only
// report to QTest, not to GoogleTest).
inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 20000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        QTest::qWait(10);
    }
    return true;
}

}  // namespace hollin_test

#include <QDir>
#include <QSettings>
#include <QTemporaryDir>

namespace hollin_test {

// What a file-dialog test starts from: the program's settings in a folder of their own, and a
// work folder holding "projects" that is the folder of the last dialog.
struct DialogFolders {
    DialogFolders() {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config.path());
        projectsMade = QDir(work.path()).mkpath("projects");
        QSettings("Qorvan Audio GmbH", "Hollin").setValue("lastDirectory", work.path());
    }
    QTemporaryDir config;
    QTemporaryDir work;
    bool projectsMade = false;
};

}  // namespace hollin_test
