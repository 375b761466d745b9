// SIGINT and SIGTERM end the Qt event loop, so the program's normal shut-down runs. A second
// one while the program is already on its way out ends it at once with status 128 + the
// signal's number (130 for SIGINT, 143 for SIGTERM). A write past the file-size limit fails
// with EFBIG instead of ending the program (see lumeko/filesizelimit.h).
#pragma once

#include <QObject>

class QSocketNotifier;

// In a program's main.cpp, at file scope: catches SIGINT and SIGTERM from before the shared
// libraries' own start-up code runs (a large part of a Qt program's start), not only from main on.
#define TERMINATION_SIGNALS_FROM_PROCESS_START                                                    \
    [[gnu::used, gnu::section(".preinit_array")]] static void (*const terminationSignalsCatch)() = \
        &TerminationSignals::catchFromNow

class TerminationSignals : public QObject {
    Q_OBJECT
public:
    // From now to the end of the process a SIGINT or SIGTERM is only noted, so one that comes
    // during start-up waits for the handling below instead of killing the program, and SIGXFSZ
    // does nothing. Nothing is blocked: every thread and every child process sees the signals
    // as usual (a child that runs another program starts with their default actions). Through the macro above, or
    // first in main; optional, the constructor calls it too. Single-threaded use only.
    static void catchFromNow();

    // Needs the application object; one instance per process. Ends the event loop on the first
    // signal, also on one noted before, as soon as the loop runs.
    explicit TerminationSignals(QObject* parent = nullptr);
    // The signals stay caught: a second one in the rest of the shut-down still ends the
    // program with the status below.
    ~TerminationSignals() override;

    // Status with which a second signal ends the program.
    static int secondSignalStatus(int signalNumber) { return 128 + signalNumber; }

private:
    void endEventLoop();

    QSocketNotifier* notifier_ = nullptr;
};
