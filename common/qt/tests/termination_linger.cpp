// Loaded into a program under test with LD_PRELOAD: once the program's own exit handlers have
// run (main has returned, its static objects are gone), it says so on standard error and lingers
// for a minute, so a test can signal a program that is late in its shut-down. The processes the
// program starts do not inherit it.
#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace {

pid_t loadedInto = 0;

[[gnu::constructor]] void keepToThisProcess() {
    loadedInto = ::getpid();
    ::unsetenv("LD_PRELOAD");
}

[[gnu::destructor]] void lingerAtExit() {
    if (::getpid() != loadedInto) return;
    static const char text[] = "lingering at exit\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text, sizeof text - 1);
    // Signals that do not end the process do not shorten the minute.
    timespec left{60, 0};
    while (::nanosleep(&left, &left) != 0) {
    }
}

}  // namespace
