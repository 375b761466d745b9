// The main launcher's logger values, log file name and origin file.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include <lumeko/common/log/CaptureSink.h>
#include <lumeko/testing/file_size_limit.h>

#include "LogSetup.h"
#include "qtmessagetologger.h"

namespace {

namespace capture = lumeko::common::log::testing;

// Runs the call with the program's log captured, for capture::captured to read afterwards.
template <class Call>
bool withLogCaptured(Call call) {
    lumeko::common::log::LoggerConfig config;
    config.logToConsole = false;
    lumeko::common::log::initializeLogger(config);
    qInstallMessageHandler(qtMessageToLogger);
    capture::startCapture();
    const bool result = call();
    capture::stopCapture();
    qInstallMessageHandler(nullptr);
    lumeko::common::log::terminateLogger();
    return result;
}

TEST(LoggerConfig, ValuesAsTheLauncherFillsThem) {
    for (const bool verbose : {false, true}) {
        const auto c = zantero::launcherLoggerConfig(verbose);
        EXPECT_TRUE(c.logFilePath.empty());
        EXPECT_EQ(c.pattern, "[%Y-%m-%d %H:%M:%S.%e] %v");
        EXPECT_EQ(c.level, verbose ? 0 : 4);
        EXPECT_FALSE(c.truncate);
        EXPECT_TRUE(c.logToFile);
        EXPECT_TRUE(c.logToConsole);
        EXPECT_EQ(c.flushSize, 1048576u);
        EXPECT_EQ(c.maxFileSize, 5242880u);
        EXPECT_EQ(c.maxFiles, 16u);
        EXPECT_EQ(c.flushIntervalSeconds, 10);
    }
}

TEST(LogFile, NameHasPidUtcStampAndBuild) {
    const QDateTime stamp(QDate(2026, 1, 31), QTime(13, 5, 59, 123), Qt::UTC);
    EXPECT_EQ(zantero::logFilePath("/data", 4711, stamp).toStdString(),
              "/data/log/zt7_4711_2026_01_31_13_05_59_123_1_6_0_5595.log");
    // A local time is written in UTC.
    const QDateTime local = stamp.toOffsetFromUtc(3600);
    EXPECT_EQ(zantero::logFilePath("/d", 1, local).toStdString(), "/d/log/zt7_1_2026_01_31_13_05_59_123_1_6_0_5595.log");
    EXPECT_EQ(zantero::logFolderPath("/d").toStdString(), "/d/log/");
    EXPECT_EQ(zantero::originFilePath("/d").toStdString(), "/d/origin.txt");
}

TEST(OriginFile, ShorterPathReplacesLongerOne) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = zantero::originFilePath(dir.path());
    {
        QFile earlier(path);
        ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
        earlier.write(QByteArray(500, 'x') + "\n");
    }
    QFile file(path);
    ASSERT_TRUE(zantero::writeOriginFile(file, "/usr/bin/zantero"));
    EXPECT_TRUE(file.isOpen());  // until the entry point closes it
    file.close();
    QFile check(path);
    ASSERT_TRUE(check.open(QIODevice::ReadOnly));
    EXPECT_EQ(check.readAll().toStdString(), "/usr/bin/zantero\n");
}

// A write that fails part of the way (here past the file-size limit, as on a full disk)
// leaves the folder as it was, with the earlier file whole or with none, never one cut
// short or a temporary one, and says so in the program's log.
TEST(OriginFile, FailedWriteLeavesTheFolderAsItWasAndWarns) {
    for (const QByteArray& earlier : {QByteArray(), QByteArray("/opt/earlier/bin/zantero\n")}) {
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString path = zantero::originFilePath(dir.path());
        if (!earlier.isEmpty()) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            ASSERT_EQ(file.write(earlier), earlier.size());
        }
        QFile file(path);
        const bool written = withLogCaptured([&] {
            lumeko::testing::FileSizeLimit limit(8);
            EXPECT_TRUE(limit.set());
            return zantero::writeOriginFile(file, "/usr/bin/zantero");
        });

        EXPECT_FALSE(written);
        EXPECT_FALSE(file.isOpen());
        const QStringList left = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden);
        if (earlier.isEmpty()) {
            EXPECT_EQ(left, QStringList()) << "a file cut short or a temporary file left";
        } else {
            EXPECT_EQ(left, QStringList{"origin.txt"});
            QFile check(path);
            ASSERT_TRUE(check.open(QIODevice::ReadOnly));
            EXPECT_EQ(check.readAll(), earlier);
        }
        EXPECT_TRUE(capture::captured("[launcher] [warning] the origin file could not be written, it is left as it "
                                      "was: \"" + path.toStdString() + "\" \"File too large\""))
            << "no warning with the file and the reason";
    }
}

// A file that cannot be opened at all (no folder for it, a folder in its place) is passed over
// in silence, and nothing is made.
TEST(OriginFile, UnopenableIsSkippedSilently) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir(dir.path()).mkpath("folder/origin.txt"));
    for (const QString& path : {dir.path() + "/missing/folder/origin.txt", dir.path() + "/folder/origin.txt"}) {
        QFile file(path);
        const bool written = withLogCaptured([&] { return zantero::writeOriginFile(file, "/usr/bin/zantero"); });

        EXPECT_FALSE(written) << path.toStdString();
        EXPECT_FALSE(file.isOpen());
        EXPECT_FALSE(capture::captured("origin file")) << "a warning for " << path.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(dir.path() + "/missing"));
    EXPECT_EQ(QDir(dir.path() + "/folder/origin.txt").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList());
}

// Runs call on a thread of its own. With readOnly, in a mount namespace of that thread's alone,
// where folder is mounted read-only and, where held is given, its file origin.txt is the writable
// file held bound over it: a folder that takes no new file, even for root. False when no such
// namespace can be had (not root). Should the call not have ended within 10 s, stuck is called
// on this thread (to let it go on) before it is waited for.
template <class Call>
bool onThread(const QString& folder, bool readOnly, const QString& held, Call call,
              const std::function<void()>& stuck = {}) {
    bool mounted = false;
    std::promise<void> ended;
    std::thread thread([&] {
        const struct Ended {
            std::promise<void>& ended;
            ~Ended() { ended.set_value(); }
        } atEnd{ended};
        const QByteArray folderName = QFile::encodeName(folder);
        const QByteArray fileName = QFile::encodeName(zantero::originFilePath(folder));
        const QByteArray heldName = QFile::encodeName(held);
        if (readOnly &&
            (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             ::mount(folderName, folderName, nullptr, MS_BIND, nullptr) != 0 ||
             ::mount(nullptr, folderName, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0 ||
             (!held.isEmpty() && ::mount(heldName, fileName, nullptr, MS_BIND, nullptr) != 0))) {
            return;
        }
        mounted = true;
        call();
    });  // the thread's namespace and its mounts end with it
    if (ended.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::timeout && stuck) stuck();
    thread.join();
    return mounted;
}

struct InPlaceCase {
    const char* name;
    QByteArray earlier;
    rlim_t sizeLimit;  // 0: none
    bool written;
    QByteArray after;
    const char* warning;  // nullptr: none
    const char* programPath = "/usr/bin/zantero";
};

void PrintTo(const InPlaceCase& c, std::ostream* out) { *out << c.name; }

class OriginFileInReadOnlyFolder : public ::testing::TestWithParam<InPlaceCase> {};

// The folder takes no new file but origin.txt itself is writable: the path is written over the
// earlier one and the file cut to its length; a write that fails part of the way puts the
// earlier bytes back.
TEST_P(OriginFileInReadOnlyFolder, WritesOverTheEarlierPath) {
    const InPlaceCase& c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.path() + "/data";
    const QString held = dir.path() + "/held";
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const QString& name : {held, zantero::originFilePath(folder)}) {
        QFile made(name);
        ASSERT_TRUE(made.open(QIODevice::WriteOnly));
    }
    {
        QFile earlier(held);
        ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
        ASSERT_EQ(earlier.write(c.earlier), c.earlier.size());
    }

    bool written = false, open = false;
    QStringList made;
    const bool mounted = onThread(folder, true, held, [&] {
        withLogCaptured([&] {
            QFile file(zantero::originFilePath(folder));
            {
                std::optional<lumeko::testing::FileSizeLimit> limit;
                if (c.sizeLimit) {
                    EXPECT_TRUE(limit.emplace(c.sizeLimit).set());
                }
                written = zantero::writeOriginFile(file, c.programPath);
            }
            open = file.isOpen();
            made = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
            return written;
        });
    });
    if (!mounted) GTEST_SKIP() << "no mount namespace of its own here (needs root)";

    EXPECT_EQ(written, c.written);
    EXPECT_EQ(open, c.written) << "open until the entry point closes it, and only then";
    EXPECT_EQ(made, QStringList{"origin.txt"});
    QFile check(held);
    ASSERT_TRUE(check.open(QIODevice::ReadOnly));
    EXPECT_EQ(check.readAll().toStdString(), c.after.toStdString());
    if (c.warning) {
        EXPECT_TRUE(capture::captured(std::string("[launcher] [warning] ") + c.warning + ": \"" +
                                      zantero::originFilePath(folder).toStdString() + "\" \"File too large\""))
            << "no warning with the file and the reason";
    } else {
        EXPECT_FALSE(capture::captured("origin file")) << "a warning";
    }
}

const InPlaceCase kInPlace[] = {
    {"LongerEarlierPath", "/opt/an/earlier/installation/of/the/product/bin/zantero\n", 0, true, "/usr/bin/zantero\n",
     nullptr},
    {"ShorterEarlierPath", "/b/zantero\n", 0, true, "/usr/bin/zantero\n", nullptr},
    {"PastTheFileSizeLimit", "/b/zantero\n", 12, false, "/b/zantero\n",
     "the origin file could not be written, it is left as it was"},
    // A path longer than the limit over a longer earlier one: nothing of the earlier one is lost,
    // so nothing is said to be.
    {"PastTheFileSizeLimitOverALongerPath", QByteArray(270, 'e') + "\n", 20, false, QByteArray(270, 'e') + "\n",
     "the origin file could not be written, it is left as it was", "/opt/the/product/bin/zantero"},
};

INSTANTIATE_TEST_SUITE_P(Cases, OriginFileInReadOnlyFolder, ::testing::ValuesIn(kInPlace),
                         [](const auto& info) { return std::string(info.param.name); });

enum class Standing { Fifo, LinkToFifo, LinkToTerminal, Device, Folder, Socket };

struct NotRegularCase {
    const char* name;
    Standing standing;
    bool readOnly;          // the folder takes no new file
    bool asUser = false;    // written by a user who may write what stands there but not read it
};

void PrintTo(const NotRegularCase& c, std::ostream* out) { *out << c.name; }

// Type, inode and device number of what stands at path, the path itself (a link is not followed).
std::string entryOf(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return "missing";
    return std::to_string(st.st_mode & S_IFMT) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_rdev);
}

// What fd holds within 5 s, read without waiting once it is there.
QByteArray readWhatCame(int fd) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 5000) != 1) return {};
    char buffer[8192];
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    return count > 0 ? QByteArray(buffer, count) : QByteArray();
}

class OriginFileNotRegular : public ::testing::TestWithParam<NotRegularCase> {};

// origin.txt that is not a regular file, in a folder that takes new files and in one that takes
// none: nothing waits on it, and nothing is replaced, read or cut. A FIFO, a terminal (or a link
// to one) and a device take the path as written to them, and a FIFO's or a terminal's reader gets
// it; a folder, a socket, and a FIFO or a device that cannot be opened for reading and writing
// are passed over in silence.
TEST_P(OriginFileNotRegular, NothingWaitsAndNothingIsReplaced) {
    const NotRegularCase& c = GetParam();
    if (c.asUser && ::geteuid() != 0) GTEST_SKIP() << "needs root, to write as another user";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.path() + "/data";
    const QString origin = zantero::originFilePath(folder);
    ASSERT_TRUE(QDir().mkpath(folder));
    // The user reaches the folder and may make files in it.
    if (c.asUser) {
        ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
    }
    // Written to by all, read by the owner alone.
    const mode_t standingMode = c.asUser ? 0622 : 0600;
    QString target = origin;  // at the end of the link
    int terminal = -1;        // the terminal's other side
    int listening = -1;       // the socket's
    const struct Closer {
        int& fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{terminal}, socketCloser{listening};
    switch (c.standing) {
        case Standing::Fifo:
        case Standing::LinkToFifo:
            if (c.standing == Standing::LinkToFifo) target = dir.path() + "/fifo";
            ASSERT_EQ(::mkfifo(QFile::encodeName(target).constData(), standingMode), 0);
            ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), standingMode), 0);
            break;
        case Standing::LinkToTerminal:
            terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            ASSERT_GE(terminal, 0);
            ASSERT_EQ(::grantpt(terminal), 0);
            ASSERT_EQ(::unlockpt(terminal), 0);
            target = QFile::decodeName(::ptsname(terminal));
            break;
        case Standing::Device: {
            // The null device's numbers.
            if (::mknod(QFile::encodeName(origin).constData(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
                GTEST_SKIP() << "no device node can be made here (needs root)";
            }
            if (c.asUser) {
                ASSERT_EQ(::chmod(QFile::encodeName(origin).constData(), standingMode), 0);
            }
            const int fd = ::open(QFile::encodeName(origin).constData(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) GTEST_SKIP() << "a device node here does not open (a nodev mount)";
            ::close(fd);
            break;
        }
        case Standing::Folder:
            ASSERT_TRUE(QDir().mkpath(origin));
            break;
        case Standing::Socket: {
            // A socket that still listens: an open of its name fails (ENXIO).
            listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(listening, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const QByteArray name = QFile::encodeName(origin);
            ASSERT_LT(static_cast<std::size_t>(name.size()), sizeof address.sun_path);
            std::memcpy(address.sun_path, name.constData(), static_cast<std::size_t>(name.size()));
            ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
                << std::strerror(errno);
            ASSERT_EQ(::listen(listening, 1), 0);
            break;
        }
    }
    if (target != origin) {
        ASSERT_TRUE(QFile::link(target, origin));
    }
    const std::string before = entryOf(origin), targetBefore = entryOf(target);
    const bool takesPath = c.standing != Standing::Folder && c.standing != Standing::Socket && !c.asUser;
    const bool isFifo = c.standing == Standing::Fifo || c.standing == Standing::LinkToFifo;
    const bool isTerminal = c.standing == Standing::LinkToTerminal;
    bool dropped = !c.asUser;

    bool written = false, open = false, stuck = false;
    QByteArray read;
    QStringList made;
    const bool mounted = onThread(
        folder, c.readOnly, {},
        [&] {
            // On this thread alone: a user of no group (raw calls, which change no other thread).
            if (c.asUser && (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
                             ::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
                             ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0))
                return;
            dropped = true;
            withLogCaptured([&] {
                QFile file(origin);
                written = zantero::writeOriginFile(file, "/usr/bin/zantero");
                open = file.isOpen();
                // What the reader gets, read while the file object still holds it open.
                if (isFifo) {
                    const int fd = ::open(QFile::encodeName(target).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                    if (fd >= 0) {
                        read = readWhatCame(fd);
                        ::close(fd);
                    }
                } else if (isTerminal) {
                    read = readWhatCame(terminal).replace("\r\n", "\n");  // a terminal's line ends
                }
                made = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
                return written;
            });
        },
        [&] {
            // A call waiting to read what stands at the name is given something, so that it ends.
            stuck = true;
            const QByteArray input(4095, 'u');
            if (isTerminal) {
                (void)!::write(terminal, (input + "\n").constData(), 4096);
                return;
            }
            const int fd = ::open(QFile::encodeName(target).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                (void)!::write(fd, input.constData(), input.size());
                ::close(fd);
            }
        });
    if (!mounted) GTEST_SKIP() << "no mount namespace of its own here (needs root)";
    ASSERT_TRUE(dropped) << "this thread could not become another user";

    EXPECT_FALSE(stuck) << "the write waited on what stands at the name";
    EXPECT_EQ(written, takesPath);
    EXPECT_EQ(open, takesPath) << "open until the entry point closes it, and only then";
    EXPECT_FALSE(capture::captured("origin file")) << "a warning";
    if (takesPath && (isFifo || isTerminal)) {
        EXPECT_EQ(read.toStdString(), "/usr/bin/zantero\n") << "the reader got something else";
    }
    EXPECT_EQ(made, QStringList{"origin.txt"}) << "a file made beside it";
    EXPECT_EQ(entryOf(origin), before) << "replaced";
    EXPECT_EQ(entryOf(target), targetBefore) << "what the link leads to replaced";
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
              c.standing == Standing::LinkToFifo ? QStringList({"data", "fifo"}) : QStringList{"data"})
        << "a file made beside the link's FIFO";
    if (c.standing == Standing::Folder) {
        EXPECT_EQ(QDir(origin).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    }
}

const NotRegularCase kNotRegular[] = {
    {"FifoInReadOnlyFolder", Standing::Fifo, true},
    {"FifoInWritableFolder", Standing::Fifo, false},
    {"LinkToFifoInReadOnlyFolder", Standing::LinkToFifo, true},
    {"LinkToFifoInWritableFolder", Standing::LinkToFifo, false},
    {"LinkToTerminalInReadOnlyFolder", Standing::LinkToTerminal, true},
    {"LinkToTerminalInWritableFolder", Standing::LinkToTerminal, false},
    {"DeviceInReadOnlyFolder", Standing::Device, true},
    {"DeviceInWritableFolder", Standing::Device, false},
    {"FolderInReadOnlyFolder", Standing::Folder, true},
    {"FolderInWritableFolder", Standing::Folder, false},
    {"SocketInReadOnlyFolder", Standing::Socket, true},
    {"SocketInWritableFolder", Standing::Socket, false},
    {"UnreadableFifoInWritableFolder", Standing::Fifo, false, true},
    {"UnreadableDeviceInWritableFolder", Standing::Device, false, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, OriginFileNotRegular, ::testing::ValuesIn(kNotRegular),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
