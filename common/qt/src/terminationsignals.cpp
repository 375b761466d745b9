// The signal handler only notes the signal in a pipe (or, for a second signal, ends the
// process); the event loop reads the pipe and exits. SIGXFSZ is caught by a handler that does
// nothing. No signal is ever blocked: a block would be inherited by every thread started
// meanwhile and by every child process those threads start.
#include "terminationsignals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QtDebug>

#include <lumeko/filesizelimit.h>

namespace {

constexpr int kLoopRetryMs = 50;

// Set once by catchFromNow, before the handler can run; the pipe stays open to the end.
int pipeFds[2] = {-1, -1};
pid_t handlingProcess = 0;
std::atomic<int> signalled{0};
static_assert(std::atomic<int>::is_always_lock_free, "used in a signal handler");

void onSignal(int signalNumber) {
    // A copy made by fork that has not yet run another program (or never will): the signal is
    // its own, not the program's, and acts on it as it would without this handling.
    if (::getpid() != handlingProcess) {
        struct sigaction defaultAction = {};
        defaultAction.sa_handler = SIG_DFL;
        sigemptyset(&defaultAction.sa_mask);
        ::sigaction(signalNumber, &defaultAction, nullptr);
        ::raise(signalNumber);  // delivered once the handler returns
        return;
    }
    // The shut-down the first signal asked for may hang on a peer or a device: the user's
    // second request is final.
    if (signalled.exchange(1) != 0) ::_exit(TerminationSignals::secondSignalStatus(signalNumber));
    const int savedErrno = errno;
    const char byte = static_cast<char>(signalNumber);
    [[maybe_unused]] const auto written = ::write(pipeFds[1], &byte, 1);
    errno = savedErrno;
}

}  // namespace

void TerminationSignals::catchFromNow() {
    if (handlingProcess != 0) return;
    // Every program that handles these runs until stopped: a save past the file-size limit must
    // fail as a full disk does, not end it.
    lumeko::writesPastFileSizeLimitFail();
    // Close-on-exec: a program started by this one must not hold the pipe.
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    handlingProcess = ::getpid();
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    catchFromNow();
    if (handlingProcess == 0) {
        qWarning("SIGINT and SIGTERM end the program at once: no pipe for them (%s)", std::strerror(errno));
        return;
    }
    // A signal noted before now is waiting in the pipe: the notifier reports it at once.
    notifier_ = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        char byte = 0;
        while (::read(pipeFds[0], &byte, 1) == 1) {
        }
        endEventLoop();
    });
}

TerminationSignals::~TerminationSignals() = default;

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
