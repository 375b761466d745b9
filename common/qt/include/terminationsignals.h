// SIGINT and SIGTERM end the Qt event loop, so the program's normal shut-down runs. A second
// one while the program is already on its way out ends it at once with status 128 + the
// signal's number (130 for SIGINT, 143 for SIGTERM).
#pragma once

#include <QObject>

class QSocketNotifier;

// In a program's main.cpp, at file scope: holds SIGINT and SIGTERM back from before the
// shared libraries' own start-up code runs (a large part of a Qt program's start), not only
// from main on.
#define TERMINATION_SIGNALS_HOLD_FROM_PROCESS_START                                              \
    [[gnu::used, gnu::section(".preinit_array")]] static void (*const terminationSignalsHold)() = \
        &TerminationSignals::holdUntilHandled

class TerminationSignals : public QObject {
    Q_OBJECT
public:
    // SIGINT and SIGTERM are held back in this thread and in every thread it starts from now
    // on, so one that comes during start-up waits for the handling below instead of killing
    // the program. Call it before any thread starts: through the macro above, or first in
    // main. Optional; without it the handling covers the time from its construction on.
    static void holdUntilHandled();

    // Needs the application object; one instance per process. Installs the handling and lets
    // held-back signals through to this thread; the event loop ends as soon as it runs.
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

    // Status with which a second signal ends the program.
    static int secondSignalStatus(int signalNumber) { return 128 + signalNumber; }

private:
    void endEventLoop();

    QSocketNotifier* notifier_ = nullptr;
};
