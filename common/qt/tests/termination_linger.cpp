// Loaded into a program under test with LD_PRELOAD, so a test can signal the program at a moment
// it cannot otherwise catch. With TERMINATION_LINGER_AT=start it lingers among the shared
// libraries' start-up code, before main, until a signal comes (at most ten seconds); otherwise
// it lingers once the program's own exit handlers have run (main has returned, its static
// objects are gone), for a minute. Either way it first says so on standard error. The processes
// the program starts do not inherit it.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace {

pid_t loadedInto = 0;
bool atStart = false;

void say(const char* text) { [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text, std::strlen(text)); }

[[gnu::constructor]] void lingerAtStart() {
    loadedInto = ::getpid();
    const char* at = std::getenv("TERMINATION_LINGER_AT");
    atStart = at && std::strcmp(at, "start") == 0;
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("TERMINATION_LINGER_AT");
    if (!atStart) return;
    // Held back until the wait below takes them in one step: one that came just before the wait
    // began would otherwise leave it to last the full time.
    sigset_t termination;
    sigset_t previous;
    sigemptyset(&termination);
    sigaddset(&termination, SIGINT);
    sigaddset(&termination, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &termination, &previous);
    say("lingering at start\n");
    const timespec limit{10, 0};
    ::ppoll(nullptr, 0, &limit, &previous);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

[[gnu::destructor]] void lingerAtExit() {
    if (atStart || ::getpid() != loadedInto) return;
    say("lingering at exit\n");
    // Signals that do not end the process do not shorten the minute.
    timespec left{60, 0};
    while (::nanosleep(&left, &left) != 0) {
    }
}

}  // namespace
