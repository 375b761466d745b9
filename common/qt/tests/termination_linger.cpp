// Loaded into a program under test with LD_PRELOAD, so a test can signal the program at a moment
// it cannot otherwise catch. With TERMINATION_LINGER_AT=start it lingers among the shared
// libraries' start-up code, before main, until a signal comes (at most ten seconds); otherwise
// it lingers once the program's own exit handlers have run (main has returned, its static
// objects are gone), for a minute. Either way it first says so on standard error. The processes
// the program starts do not inherit it.
#include <cstdlib>
#include <cstring>
#include <ctime>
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
    say("lingering at start\n");
    timespec left{10, 0};
    ::nanosleep(&left, &left);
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
