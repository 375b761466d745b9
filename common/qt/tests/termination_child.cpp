// A small Qt program for the termination-signal tests: reports each stage on standard output
// and, as asked by its argument, lingers before the handling exists, processes events before
// the loop runs, or takes long to shut down.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include "terminationsignals.h"

namespace {
void stage(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
    TerminationSignals::holdUntilHandled();
    const char* mode = argc > 1 ? argv[1] : "";
    stage("held");
    // A thread started now inherits the held-back signals: it must not take them.
    std::thread worker([] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); });
    if (std::strcmp(mode, "slow-start") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(800));
    QCoreApplication app(argc, argv);
    TerminationSignals terminationSignals;
    stage("handling");
    if (std::strcmp(mode, "busy-start") == 0) {
        QElapsedTimer busy;
        busy.start();
        while (busy.elapsed() < 800) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    QTimer::singleShot(0, [] { stage("running"); });
    const int code = QCoreApplication::exec();
    stage("shutting down");
    if (std::strcmp(mode, "slow-shutdown") == 0) std::this_thread::sleep_for(std::chrono::seconds(60));
    worker.join();
    stage("done");
    return code;
}
