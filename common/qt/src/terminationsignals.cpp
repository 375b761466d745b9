// The signal handler only writes to a pipe (or, for a second signal, ends the process); the
// event loop reads the pipe and exits.
#include "terminationsignals.h"

#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

namespace {

constexpr int kLoopRetryMs = 50;

int pipeFds[2] = {-1, -1};
volatile std::sig_atomic_t signalled = 0;

sigset_t terminationSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

void onSignal(int signalNumber) {
    // The shut-down the first signal asked for may hang on a peer or a device: the user's
    // second request is final.
    if (signalled) ::_exit(TerminationSignals::secondSignalStatus(signalNumber));
    signalled = 1;
    const char byte = static_cast<char>(signalNumber);
    [[maybe_unused]] const auto written = ::write(pipeFds[1], &byte, 1);
}

}  // namespace

void TerminationSignals::holdUntilHandled() {
    const sigset_t set = terminationSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    signalled = 0;
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) == 0) {
        notifier_ = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, [this] {
            char byte = 0;
            while (::read(pipeFds[0], &byte, 1) == 1) {
            }
            endEventLoop();
        });
        struct sigaction action = {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &action, nullptr);
        ::sigaction(SIGTERM, &action, nullptr);
    }
    // A signal held back since the start arrives here, now that it has somewhere to go.
    const sigset_t set = terminationSet();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

TerminationSignals::~TerminationSignals() {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    delete notifier_;
    for (int& fd : pipeFds) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void TerminationSignals::endEventLoop() {
    // QCoreApplication::exit before the loop runs is lost (exec starts afresh): a signal
    // noticed while start-up still processes events waits for the loop.
    if (QThread::currentThread()->loopLevel() == 0) {
        QTimer::singleShot(kLoopRetryMs, this, &TerminationSignals::endEventLoop);
        return;
    }
    // Ends every running event loop of the main thread (a launcher runs the client's and the server's).
    QCoreApplication::exit(0);
}
