// A small Qt program for the termination-signal tests: reports each stage on standard output
// and, as asked by its argument, lingers before the handling exists, processes events before
// the loop runs, takes long to shut down or to exit, starts child processes from a thread of
// its own, makes a copy of itself with fork, or writes past a file-size limit.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include "terminationsignals.h"

extern char** environ;

TERMINATION_SIGNALS_FROM_PROCESS_START;

namespace {

std::mutex outputMutex;

void stage(const std::string& text) {
    std::lock_guard lock(outputMutex);
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

// The signal lines of /proc/<pid>/status as a child started the given way sees them.
std::string childSignalLines(const std::string& way) {
    char* const argv[] = {const_cast<char*>("/bin/grep"), const_cast<char*>("-E"), const_cast<char*>("^Sig(Blk|Ign):"),
                          const_cast<char*>("/proc/self/status"), nullptr};
    if (way == "qprocess") {
        QProcess process;
        process.start(QStringLiteral("/bin/grep"), {QStringLiteral("-E"), QStringLiteral("^Sig(Blk|Ign):"),
                                                     QStringLiteral("/proc/self/status")});
        process.waitForFinished(20000);
        return process.readAllStandardOutput().toStdString();
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    pid_t pid = -1;
    if (way == "fork") {
        pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            ::execv(argv[0], argv);
            ::_exit(127);
        }
    } else {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ::close(fds[1]);
    std::string lines;
    char buffer[512];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) lines.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return lines;
}

void reportChildren() {
    for (const char* way : {"fork", "spawn", "qprocess"}) {
        const std::string lines = childSignalLines(way);
        size_t start = 0;
        for (size_t end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1)
            stage(std::string("child ") + way + ' ' + lines.substr(start, end - start));
    }
    stage("children checked");
}

// A copy of the process made by fork and left running: it only sleeps, and reports how it ended.
std::thread forkCopy() {
    const pid_t copy = ::fork();
    if (copy == 0) {
        ::sleep(30);
        ::_exit(0);
    }
    stage("copy " + std::to_string(copy));
    return std::thread([copy] {
        int status = 0;
        ::waitpid(copy, &status, 0);
        stage(WIFSIGNALED(status) ? "copy ended by signal " + std::to_string(WTERMSIG(status))
                                  : "copy ended with status " + std::to_string(WEXITSTATUS(status)));
    });
}

// Under a file-size limit of 4 KiB: a write of 64 KiB by the program itself, then by a program it
// starts, each reported with how it ended.
void writePastFileSizeLimit() {
    QTemporaryDir dir;
    const struct rlimit limit = {4096, RLIM_INFINITY};
    if (!dir.isValid() || ::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        stage("no file-size limit");
        return;
    }
    const std::string path = QDir(dir.path()).filePath(QStringLiteral("own")).toStdString();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string bytes(64 * 1024, 'x');
    std::size_t written = 0;
    ssize_t count = 0;
    while (fd >= 0 && written < bytes.size() &&
           (count = ::write(fd, bytes.data() + written, bytes.size() - written)) > 0)
        written += static_cast<std::size_t>(count);
    const int error = errno;
    if (fd >= 0) ::close(fd);
    stage("own write: " + std::to_string(written) + " bytes, then " + (count < 0 ? std::strerror(error) : "no error"));
    QProcess child;
    child.setStandardOutputFile(QDir(dir.path()).filePath(QStringLiteral("child")));
    child.start(QStringLiteral("/usr/bin/head"),
                {QStringLiteral("-c"), QStringLiteral("65536"), QStringLiteral("/dev/zero")});
    child.waitForFinished(20000);
    // Qt gives the signal as the exit code of a process that crashed.
    stage(std::string(child.exitStatus() == QProcess::CrashExit ? "child's write: ended by signal "
                                                                : "child's write: status ") +
          std::to_string(child.exitCode()));
}

void lingerAtExit() {
    stage("exiting");
    std::this_thread::sleep_for(std::chrono::seconds(60));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    stage("held");
    // A thread started before the handling exists may be the one a signal is delivered to.
    std::thread worker([] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); });
    if (mode == "slow-start") std::this_thread::sleep_for(std::chrono::milliseconds(800));
    QCoreApplication app(argc, argv);
    // Like a library's thread during start-up (Qt's D-Bus thread, for one).
    QThread* starter = mode == "children" ? QThread::create(reportChildren) : nullptr;
    if (starter) starter->start();
    TerminationSignals terminationSignals;
    stage("handling");
    if (mode == "busy-start") {
        QElapsedTimer busy;
        busy.start();
        while (busy.elapsed() < 800) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    std::thread copyWatcher = mode == "fork-copy" ? forkCopy() : std::thread();
    if (mode == "write-past-limit") writePastFileSizeLimit();
    QTimer::singleShot(0, [] { stage("running"); });
    const int code = QCoreApplication::exec();
    stage("shutting down");
    if (mode == "slow-shutdown") std::this_thread::sleep_for(std::chrono::seconds(60));
    if (mode == "late-exit") std::atexit(lingerAtExit);
    worker.join();
    if (starter) {
        starter->wait();
        delete starter;
    }
    if (copyWatcher.joinable()) copyWatcher.join();
    stage("done");
    return code;
}
