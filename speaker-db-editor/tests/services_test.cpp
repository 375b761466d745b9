// In-process checks of the backend object: files as byte arrays, the startup
// project, the close answer, change sets and encrypted databases.
#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <csignal>
#include <cstring>

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QHostAddress>
#include <QSettings>
#include <QTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QWebSocketServer>
#include <gtest/gtest.h>

#include <lumeko/common/speakerdb/Utils.h>

#include "FileAccess.h"
#include "LumekoServices.h"
#include "test_main_env.h"

using namespace lumeko::services;
using hollin_test::logged;

namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new hollin_test::QtEnvironment);

// Catches what the backend asks the desktop to open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    UrlCatcher() { QDesktopServices::setUrlHandler("file", this, "open"); }
    ~UrlCatcher() override { QDesktopServices::unsetUrlHandler("file"); }
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls.push_back(url); }
};

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

void writeAll(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

}  // namespace

TEST(SaveFile, BytesFromValues) {
    QTemporaryDir dir;
    LumekoServices services;
    const QString path = dir.filePath("a.hln");
    const QJsonArray buffer{104, 105, 256, -1, 1.5, QString("x"), QJsonValue(), true, 2147483648.0, 255};
    ASSERT_TRUE(services.saveFile(path, buffer));
    EXPECT_EQ(readAll(path), QByteArray::fromHex("686900ff0000000000ff"));
    // An existing file is replaced completely.
    ASSERT_TRUE(services.saveFile(path, QJsonArray{65}));
    EXPECT_EQ(readAll(path), QByteArray("A"));
    ASSERT_TRUE(services.saveFile(path, QJsonArray{}));
    EXPECT_EQ(readAll(path), QByteArray());
}

TEST(SaveFile, BadNamesFailWithTheWarning) {
    QTemporaryDir dir;
    LumekoServices services;
    // A folder in the way, a missing folder, an empty name: false and the warning.
    for (const QString& bad : {dir.path(), dir.filePath("missing/x.hln"), QString()}) {
        hollin_test::clearLog();
        EXPECT_FALSE(services.saveFile(bad, QJsonArray{1})) << bad.toStdString();
        EXPECT_TRUE(logged("[CLIENT] [warning] Could not open file for writing:")) << bad.toStdString();
    }
}

TEST(SaveFile, RefusesWhatIsNotARegularFile) {
    QTemporaryDir dir;
    LumekoServices services;
    const QString fifo = dir.filePath("fifo"), socketPath = dir.filePath("socket"), device = dir.filePath("null");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(QFile::encodeName(socketPath).size(), qsizetype(sizeof address.sun_path));
    std::strcpy(address.sun_path, QFile::encodeName(socketPath).constData());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A device node of our own (root only): the real /dev/null is not put at risk.
    const bool haveDevice = ::mknod(QFile::encodeName(device).constData(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    struct Case {
        QString path;
        mode_t type;
    };
    QList<Case> cases{{fifo, S_IFIFO}, {socketPath, S_IFSOCK}};
    if (haveDevice) cases.push_back({device, S_IFCHR});
    // Through a link the target is what counts.
    const QString link = dir.filePath("link-to-fifo");
    ASSERT_TRUE(QFile::link(fifo, link));
    cases.push_back({link, S_IFIFO});
    // Both saves: the project bytes and the encrypted speaker database.
    QTemporaryDir keyDir;
    writeAll(keyDir.filePath("key"), QByteArray(32, '\x42'));
    qputenv("LUMEKO_SPEAKERDB_KEY_FILE", QFile::encodeName(keyDir.filePath("key")));
    for (const auto& c : cases) {
        hollin_test::clearLog();
        EXPECT_FALSE(services.saveFile(c.path, QJsonArray{1, 2, 3})) << c.path.toStdString();
        EXPECT_TRUE(logged("[CLIENT] [warning] Could not open file for writing: \"" + c.path.toStdString() + "\""))
            << c.path.toStdString();
        hollin_test::clearLog();
        EXPECT_FALSE(services.encryptAndSave(c.path, "{}", false)) << c.path.toStdString();
        EXPECT_TRUE(logged("speaker database \"" + c.path.toStdString() + "\" not saved: not a regular file"))
            << c.path.toStdString();
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(c.path).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.type) << c.path.toStdString() << " was replaced";
        ASSERT_EQ(::lstat(QFile::encodeName(c.path).constData(), &st), 0);
        EXPECT_NE(st.st_mode & S_IFMT, S_IFREG) << c.path.toStdString() << " was replaced";
    }
    qunsetenv("LUMEKO_SPEAKERDB_KEY_FILE");
    // Nothing left behind: no temporary, no regular file where a node was.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoSymLinks), QStringList{});
    ::close(listener);
}

TEST(SaveFile, KeepsPermissionsAndOwner) {
    QTemporaryDir dir;
    LumekoServices services;
    const bool root = ::geteuid() == 0;
    const passwd* nobody = ::getpwnam("nobody");
    struct Case {
        mode_t before;
        mode_t after;
    } cases[] = {{0644, 0644}, {0600, 0600}, {0640, 0640}, {0755, 0755}, {0444, 0444}, {04755, 0755}};
    for (const auto& c : cases) {
        const QString path = dir.filePath(QString("mode-%1").arg(c.before, 0, 8));
        writeAll(path, "old");
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), c.before), 0);
        // Saved by root, a user's project stays the user's.
        if (root && nobody) {
            ASSERT_EQ(::chown(QFile::encodeName(path).constData(), nobody->pw_uid, nobody->pw_gid), 0);
        }
        // Without root a file the user may not write stays as it is.
        const bool writable = root || (c.before & S_IWUSR);
        EXPECT_EQ(services.saveFile(path, QJsonArray{110, 101, 119}), writable) << path.toStdString();
        EXPECT_EQ(readAll(path), writable ? QByteArray("new") : QByteArray("old")) << path.toStdString();
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, writable ? c.after : c.before) << path.toStdString();
        if (root && nobody) {
            EXPECT_EQ(st.st_uid, nobody->pw_uid) << path.toStdString();
            EXPECT_EQ(st.st_gid, nobody->pw_gid) << path.toStdString();
        }
    }
    // A new file is made as any other (umask).
    const mode_t mask = ::umask(022);
    ASSERT_TRUE(services.saveFile(dir.filePath("new"), QJsonArray{1}));
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(dir.filePath("new")).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode_t(0644));
}

namespace {

// The user the unprivileged saves run as: nobody when the tests run as root, else the tests' own.
struct Unprivileged {
    bool root = ::geteuid() == 0;
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    Unprivileged() {
        if (const passwd* nobody = root ? ::getpwnam("nobody") : nullptr) {
            uid = nobody->pw_uid;
            gid = nobody->pw_gid;
        }
    }
    // The save probe's command line (program first), run as that user.
    QStringList probeCommand(const QStringList& args) const {
        const QStringList probe = QStringList{HOLLIN_SAVE_PROBE} + args;
        if (!root) return probe;
        return QStringList{"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"} + probe;
    }
    // Runs the save probe as that user; its exit status (-1: did not finish) and log.
    std::pair<int, QString> save(const QString& path, const QByteArray& bytes, qint64 sizeLimit = 0) const;
};

// Runs the command (program first) for at most timeoutMs; its exit status (-1: did not finish)
// and what it wrote to either output.
std::pair<int, QString> run(QStringList command, int timeoutMs) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    const QString program = command.takeFirst();
    process.start(program, command);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        return {-1, QString::fromUtf8(process.readAll())};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAll())};
}

std::pair<int, QString> Unprivileged::save(const QString& path, const QByteArray& bytes, qint64 sizeLimit) const {
    QStringList args{path, QString::fromLatin1(bytes.toHex())};
    if (sizeLimit > 0) args << QString::number(sizeLimit);
    // A FIFO opened for writing would block: the probe is given a few seconds.
    return run(probeCommand(args), 10000);
}

struct FileState {
    bool exists = false;
    mode_t type = 0, mode = 0;
    ino_t inode = 0;
    QByteArray content;
};

FileState stateOf(const QString& path) {
    FileState state;
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return state;
    state.exists = true;
    state.type = st.st_mode & S_IFMT;
    state.mode = st.st_mode & 07777;
    state.inode = st.st_ino;
    if (S_ISREG(st.st_mode)) state.content = readAll(path);
    return state;
}

}  // namespace

// A user's save of a file whose group the user is not in: the new file cannot be given that
// group, so the group's permissions go to no other group (the user's own here): the file's group
// and all others get only what the old file gave its group and all others alike.
TEST(SaveFile, GroupThatCannotBeKeptGoesToNoOtherGroup) {
    const Unprivileged user;
    if (!user.root || user.uid == ::geteuid()) GTEST_SKIP() << "needs root, to save as nobody";
    const gid_t theirs = 4242;
    ASSERT_NE(user.gid, theirs);
    QTemporaryDir base;
    ASSERT_EQ(::chmod(QFile::encodeName(base.path()).constData(), 0711), 0);  // the user may pass through
    const QString folder = base.filePath("open");
    ASSERT_TRUE(QDir(base.path()).mkdir("open"));
    ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), user.uid, user.gid), 0);
    const struct {
        mode_t before, after;
    } cases[] = {{0640, 0600}, {0660, 0600}, {0664, 0644}, {0604, 0600}, {0644, 0644}};
    for (const auto& c : cases) {
        const QString path = folder + QString("/mode-%1").arg(c.before, 0, 8);
        writeAll(path, "old project");
        ASSERT_EQ(::chown(QFile::encodeName(path).constData(), user.uid, theirs), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), c.before), 0);
        // Nothing here can hold the save: its time limit leaves room for a loaded machine.
        const auto [status, log] =
            run(user.probeCommand({path, QString::fromLatin1(QByteArray("new project").toHex())}), 60000);
        EXPECT_EQ(status, 0) << log.toStdString();
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
        EXPECT_EQ(readAll(path), QByteArray("new project"));
        EXPECT_EQ(st.st_uid, user.uid);
        EXPECT_EQ(st.st_gid, user.gid) << std::oct << c.before;
        EXPECT_EQ(st.st_mode & 07777, c.after) << std::oct << c.before << " became " << (st.st_mode & 07777);
    }
}

// A user who may write the file but not its folder (where the save's temporary file
// would go) still saves, in place; everything else fails with the warning and leaves
// the old file. Runs as nobody when the suite runs as root, where modes do not bind.
TEST(SaveFile, AsAUserWhoCannotWriteTheFolder) {
    const Unprivileged user;
    QTemporaryDir base;
    ASSERT_EQ(::chmod(QFile::encodeName(base.path()).constData(), 0711), 0);  // the user may pass through
    const QString shut = base.filePath("shut"), open = base.filePath("open");
    ASSERT_TRUE(QDir(base.path()).mkdir("shut"));
    ASSERT_TRUE(QDir(base.path()).mkdir("open"));
    ASSERT_EQ(::chown(QFile::encodeName(open).constData(), user.uid, user.gid), 0);
    ASSERT_EQ(::chown(QFile::encodeName(shut).constData(), user.uid, user.gid), 0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(shut + "/fifo").constData(), 0666), 0);

    enum Outcome { InPlace, Replaced, Refused };
    struct Case {
        const char* name;
        const char* folder;
        mode_t fileMode;  // 0: no file beforehand
        Outcome outcome;
        qint64 sizeLimit = 0;
    } cases[] = {
        {"writable file, folder shut", "shut", 0644, InPlace},
        {"read-only file, folder shut", "shut", 0444, Refused},
        {"no file, folder shut", "shut", 0, Refused},
        {"write fails in place", "shut", 0644, Refused, 4},
        {"writable file, folder open", "open", 0644, Replaced},
        {"read-only file, folder open", "open", 0444, Refused},
        {"write fails, folder open", "open", 0644, Refused, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = c.folder == std::string("shut") ? shut : open;
        const QString path = folder + "/" + QString(c.name).replace(' ', '-').remove(',');
        if (c.fileMode) {
            ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
            writeAll(path, "old project");
            ASSERT_EQ(::chown(QFile::encodeName(path).constData(), user.uid, user.gid), 0);
            ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), c.fileMode), 0);
        }
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), c.folder == std::string("shut") ? 0555 : 0755), 0);
        const FileState before = stateOf(path);
        const auto [status, log] = user.save(path, "new project", c.sizeLimit);
        const FileState after = stateOf(path);
        const bool warned = log.contains("[CLIENT] [warning] Could not open file for writing: \"" + path + "\"");
        switch (c.outcome) {
        case InPlace:
        case Replaced:
            EXPECT_EQ(status, 0) << log.toStdString();
            EXPECT_EQ(after.content, QByteArray("new project"));
            EXPECT_EQ(after.mode, c.fileMode);
            // The atomic save (a new file renamed over the old) wherever the folder allows it.
            if (c.outcome == InPlace) EXPECT_EQ(after.inode, before.inode);
            else EXPECT_NE(after.inode, before.inode);
            break;
        case Refused:
            EXPECT_EQ(status, 1) << log.toStdString();
            EXPECT_TRUE(warned) << log.toStdString();
            EXPECT_EQ(after.exists, before.exists);
            EXPECT_EQ(after.content, before.content);
            break;
        }
        ::chmod(QFile::encodeName(folder).constData(), 0755);
        // No temporary file left beside the target.
        EXPECT_EQ(QDir(folder).entryList({QFileInfo(path).fileName() + ".*"}, QDir::Files | QDir::Hidden),
                  QStringList{});
    }

    // A FIFO where the folder is shut is refused without opening it (it has no reader).
    ASSERT_EQ(::chmod(QFile::encodeName(shut).constData(), 0555), 0);
    const auto [status, log] = user.save(shut + "/fifo", "x");
    EXPECT_EQ(status, 1) << log.toStdString();
    EXPECT_TRUE(log.contains("Could not open file for writing: \"" + shut + "/fifo\"")) << log.toStdString();
    EXPECT_EQ(stateOf(shut + "/fifo").type, mode_t(S_IFIFO));
    ::chmod(QFile::encodeName(shut).constData(), 0755);
}

// Written in place (the folder takes no new file), a save that fails keeps the old file byte
// for byte: past the file-size limit and on a full file system, also where the file system
// reserves no room ahead (ramfs; ext2, which can be full): there the bytes past the old end,
// written first, are cut back when they find no room, and old bytes already overwritten when a
// write over a hole in the old file finds none are put back. Saves that fit go through, a
// shorter one on a full file system too. Each case saves as nobody onto a file system of its
// own, mounted in a mount namespace of its own. The cases on an ext2 image are skipped, with the
// reason, where the image cannot be made (no mkfs.ext2) or mounted (no loop device to be had).
TEST(SaveFile, FailedWriteInPlaceKeepsTheOldFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "a file system of its own needs root";
    const Unprivileged user;
    QTemporaryDir work;
    ASSERT_EQ(::chmod(QFile::encodeName(work.path()).constData(), 0711), 0);  // nobody passes through
    ASSERT_TRUE(QDir(work.path()).mkdir("fs"));
    const QString mount = work.filePath("fs"), target = mount + "/shut/project.hln";
    // Set up as root, then the save as nobody; the file as it is afterwards and its folder's
    // names are copied out before the namespace, and with it the file system, goes.
    const QString script = R"(set -e
mount=$1 fs=$2 fill=$3 owner=$4 out=$5; shift 5
if [ "$fs" = tmpfs ]; then mount -t tmpfs -o size=256k,mode=0755 tmpfs "$mount"
elif [ "$fs" = ext2 ]; then
  # An image needs mkfs.ext2 and a loop device: without either the case cannot run here (77).
  mkfs=$(command -v mkfs.ext2 || true)
  for dir in /sbin /usr/sbin; do [ -n "$mkfs" ] || [ ! -x "$dir/mkfs.ext2" ] || mkfs=$dir/mkfs.ext2; done
  if [ -z "$mkfs" ]; then echo "no mkfs.ext2 on PATH or in /sbin, /usr/sbin"; exit 77; fi
  truncate -s 1M "$out/ext2.img"
  if ! why=$("$mkfs" -q -F -m 0 "$out/ext2.img" 2>&1); then echo "the image cannot be made: $why"; exit 77; fi
  if ! why=$(mount -o loop "$out/ext2.img" "$mount" 2>&1); then echo "the image cannot be mounted: $why"; exit 77; fi
  chmod 0755 "$mount"
else mount -t ramfs -o mode=0755 ramfs "$mount"; fi
mkdir "$mount/shut"
cp --sparse=always "$out/old" "$mount/shut/project.hln"
chown "$owner" "$mount/shut" "$mount/shut/project.hln"
chmod 0555 "$mount/shut"
if [ "$fill" != room ]; then dd if=/dev/zero of="$mount/filler" bs=1024 2>/dev/null || true; fi
if [ "$fill" = nearly ]; then truncate -s -40K "$mount/filler"; fi
set +e
"$@" < "$out/new"
status=$?
cp "$mount/shut/project.hln" "$out/after"
ls -A "$mount/shut" > "$out/names"
umount "$mount"
exit $status
)";
    const auto pattern = [](int size, int step) {
        QByteArray bytes(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * step + step / 2);
        return bytes;
    };
    struct Case {
        const char* name;
        const char* fileSystem;
        const char* fill;  // "room", "full", or "nearly" full: 40 KiB left
        qint64 sizeLimit;  // 0: none
        int oldSize, newSize;
        const char* reason;  // null: saved
        int zeros = 0;       // bytes of the old file from 16 KiB on that are zeros: a hole once copied
    } cases[] = {
        {"past the file-size limit", "tmpfs", "room", 64 * 1024, 32768, 100000, "File too large"},
        {"full file system", "tmpfs", "full", 0, 32768, 100000, "No space left on device"},
        {"full file system, a shorter save", "tmpfs", "full", 0, 32768, 20000, nullptr},
        {"room enough", "tmpfs", "room", 0, 32768, 100000, nullptr},
        {"under a limit the old file is past", "tmpfs", "room", 16 * 1024, 32768, 10000, nullptr},
        {"no reservations, past the file-size limit", "ramfs", "room", 64 * 1024, 32768, 100000, "File too large"},
        {"no reservations, a longer save", "ramfs", "room", 0, 32768, 100000, nullptr},
        {"no reservations, a shorter save", "ramfs", "room", 0, 32768, 20000, nullptr},
        {"no reservations, nearly full, a longer save", "ext2", "nearly", 0, 32768, 100000,
         "No space left on device"},
        {"no reservations, nearly full, over a hole", "ext2", "nearly", 0, 100000, 100000, "No space left on device",
         65536},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray old = pattern(c.oldSize, 7);
        const QByteArray saved = pattern(c.newSize, 13);
        old.replace(16 * 1024, c.zeros, QByteArray(c.zeros, '\0'));
        QTemporaryDir out;
        writeAll(out.filePath("old"), old);
        writeAll(out.filePath("new"), saved);
        QStringList args{target, "-"};
        if (c.sizeLimit > 0) args << QString::number(c.sizeLimit);
        const auto [status, log] =
            run(QStringList{"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh", mount,
                            c.fileSystem, c.fill, QString("%1:%2").arg(user.uid).arg(user.gid),
                            out.path()} +
                    user.probeCommand(args),
                30000);
        if (status == 77 && c.fileSystem == std::string("ext2")) {
            const std::string why = log.trimmed().toStdString();
            std::printf("case \"%s\" skipped: %s\n", c.name, why.c_str());
            continue;
        }
        const QByteArray after = readAll(out.filePath("after"));
        if (c.reason) {
            EXPECT_EQ(status, 1) << log.toStdString();
            EXPECT_TRUE(log.contains(QString("[CLIENT] [warning] Could not open file for writing: \"%1\" \"%2\"")
                                         .arg(target, c.reason)))
                << log.toStdString();
            EXPECT_EQ(after.size(), old.size());
            EXPECT_TRUE(after == old) << "the old file was not kept";
        } else {
            EXPECT_EQ(status, 0) << log.toStdString();
            EXPECT_EQ(after.size(), saved.size());
            EXPECT_TRUE(after == saved) << "not the saved bytes";
        }
        EXPECT_EQ(readAll(out.filePath("names")), QByteArray("project.hln\n"));  // nothing left beside it
    }
}

TEST(SaveFile, FailedWriteKeepsTheOldFile) {
    // A file-size limit makes the write itself fail after a successful open.
    QTemporaryDir dir;
    const QString path = dir.filePath("keep.hln");
    writeAll(path, "old project");
    LumekoServices services;
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    hollin_test::clearLog();
    QJsonArray big;
    for (int i = 0; i < 1000; ++i) big.append(i);
    const bool result = services.saveFile(path, big);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(result);
    EXPECT_EQ(readAll(path), QByteArray("old project"));
    // The reason the write failed, not an unknown error.
    EXPECT_TRUE(logged("[CLIENT] [warning] Could not open file for writing: \"" + path.toStdString() +
                       "\" \"File too large\""));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"keep.hln"});  // no temporary left behind
}

TEST(LoadFile, BytesAndRefusals) {
    QTemporaryDir dir;
    LumekoServices services;
    const QString path = dir.filePath("p.bin");
    writeAll(path, QByteArray::fromHex("00ff7f80"));
    EXPECT_EQ(services.loadFile(path), (QJsonArray{0, 255, 127, 128}));

    hollin_test::clearLog();
    const QString empty = dir.filePath("empty.bin");
    writeAll(empty, {});
    EXPECT_EQ(services.loadFile(empty), QJsonArray{});
    EXPECT_FALSE(logged("Could not open file:"));

    const QString fifo = dir.filePath("fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString big = dir.filePath("big.bin");
    {
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(kDefaultMaxFileBytes + 1));  // sparse: costs no disk
    }
    for (const QString& refused : {dir.filePath("missing"), dir.path(), fifo, QString("/dev/zero"), big}) {
        hollin_test::clearLog();
        EXPECT_EQ(services.loadFile(refused), QJsonArray{}) << refused.toStdString();
        EXPECT_TRUE(logged("[CLIENT] [warning] Could not open file: \"" + refused.toStdString() + "\""))
            << refused.toStdString();
    }
    const QString mib = dir.filePath("mib.bin");
    writeAll(mib, QByteArray(1024 * 1024, '\x07'));
    const QJsonArray loaded = services.loadFile(mib);
    ASSERT_EQ(loaded.size(), 1024 * 1024);
    EXPECT_EQ(loaded.last().toInt(), 7);
}

// A path of megabytes goes into the log as its first few hundred characters and its length:
// every file call that names it adds one short line.
TEST(FileCalls, LongPathsAreCutInTheLog) {
    QTemporaryDir dir;
    writeAll(dir.filePath("key"), QByteArray(32, '\x42'));
    qputenv("LUMEKO_SPEAKERDB_KEY_FILE", QFile::encodeName(dir.filePath("key")));
    LumekoServices services;
    const QString longPath = dir.path() + "/" + QString(1 << 20, QChar(u'\u00e9'));
    const auto calls = std::vector<std::pair<const char*, std::function<void()>>>{
        {"loadFile", [&] { services.loadFile(longPath); }},
        {"saveFile", [&] { services.saveFile(longPath, QJsonArray{1}); }},
        {"encryptAndSave", [&] { services.encryptAndSave(longPath, "{}", false); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        hollin_test::clearLog();
        call();
        const auto lines = lumeko::common::log::testing::capturedLines();
        ASSERT_FALSE(lines.empty());
        std::size_t total = 0;
        for (const auto& line : lines) total += line.message.size();
        EXPECT_LT(total, 4000u);
        const bool withLength = std::any_of(lines.begin(), lines.end(), [&](const auto& line) {
            return line.message.find(std::to_string(longPath.size())) != std::string::npos ||
                   line.message.find(std::to_string(longPath.toUtf8().size())) != std::string::npos;
        });
        EXPECT_TRUE(withLength);
    }
    // A short path still shows whole.
    hollin_test::clearLog();
    services.loadFile(dir.filePath("missing"));
    EXPECT_TRUE(logged("Could not open file: \"" + dir.filePath("missing").toStdString() + "\""));
    qunsetenv("LUMEKO_SPEAKERDB_KEY_FILE");
}

TEST(LoadFile, TheCapIsConfigurable) {
    QTemporaryDir dir;
    const QString atCap = dir.filePath("at-cap"), overCap = dir.filePath("over-cap");
    writeAll(atCap, QByteArray(1000, '\xff'));
    writeAll(overCap, QByteArray(1001, '\xff'));
    LumekoServices services;
    EXPECT_EQ(services.maxFileBytes(), kDefaultMaxFileBytes);
    services.setMaxFileBytes(1000);
    EXPECT_EQ(services.loadFile(atCap).size(), 1000);
    hollin_test::clearLog();
    EXPECT_EQ(services.loadFile(overCap), QJsonArray{});
    EXPECT_TRUE(logged("[CLIENT] [warning] Could not open file: \"" + overCap.toStdString() + "\""));

    struct Case {
        const char* value;
        qint64 cap;
    } cases[] = {{"2000", 2000}, {"0", kDefaultMaxFileBytes}, {"-5", kDefaultMaxFileBytes},
                 {"abc", kDefaultMaxFileBytes}, {"", kDefaultMaxFileBytes}};
    for (const auto& c : cases) {
        qputenv("HLN_MAX_FILE_BYTES", c.value);
        EXPECT_EQ(LumekoServices().maxFileBytes(), c.cap) << c.value;
    }
    qunsetenv("HLN_MAX_FILE_BYTES");
}

TEST(LoadFile, JsonTextIsTheArraysCompactJson) {
    // The text built directly is what Qt writes for the same array: every byte value, and nothing.
    QByteArray all;
    for (int b = 0; b < 256; ++b) all.append(static_cast<char>(b));
    for (const QByteArray& bytes : {all, QByteArray(), QByteArray("\x00", 1), QByteArray(3, '\xff')}) {
        QString text = "prefix:";
        appendJsonTextOfBytes(text, bytes);
        EXPECT_EQ(text, "prefix:" + QString::fromUtf8(QJsonDocument(jsonArrayFromBytes(bytes)).toJson(
                                       QJsonDocument::Compact)));
        EXPECT_EQ(bytesFromJsonArray(jsonArrayFromBytes(bytes)), bytes);
    }
}

// The file cap and the message cap agree: the largest file that loads fits in one
// call back, even in the worst case (every byte 255, the longest path, all escaped).
TEST(FileCaps, TheLargestFileFitsInOneMessage) {
    for (const qint64 file : {qint64(1), qint64(1000), kDefaultMaxFileBytes}) {
        EXPECT_EQ(fileBytesForMessage(messageBytesForFile(file)), file);
        EXPECT_EQ(fileBytesForMessage(messageBytesForFile(file) - 1), file - 1);
    }
    EXPECT_EQ(fileBytesForMessage(kCallEnvelopeBytes), 0);
    EXPECT_EQ(fileBytesForMessage(0), 0);
    const qint64 file = 1000;
    QJsonArray bytes;
    for (int i = 0; i < file; ++i) bytes.append(255);
    const QString path = "/" + QString(PATH_MAX - 2, QChar(1));  // written as \u0001
    const QJsonObject call{{"type", 6}, {"object", "lumekoServices"}, {"method", 12},
                           {"args", QJsonArray{path, bytes}}, {"id", 2147483647}};
    EXPECT_LE(QJsonDocument(call).toJson(QJsonDocument::Compact).size(), messageBytesForFile(file));
}

// Picks the file in the open dialog and accepts it. The dialog writes the name into its name
// field only while that field has no focus (it would overwrite what a user types).
void chooseFile(QFileDialog* dialog, const QString& file) {
    if (QWidget* focus = dialog->focusWidget()) focus->clearFocus();
    dialog->selectFile(file);
    QMetaObject::invokeMethod(dialog, "accept");
}

// Answers the next modal file dialog: picks the file, or cancels when it is empty.
void answerDialog(const QString& file, QString* startFolder) {
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, file, startFolder] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog) return;
        timer->stop();
        timer->deleteLater();
        *startFolder = dialog->directory().absolutePath();
        if (file.isEmpty()) {
            dialog->reject();
        } else {
            chooseFile(dialog, file);
        }
    });
    timer->start(20);
}

TEST(FileDialogs, RememberTheFolderAndForgetItOnCancel) {
    const hollin_test::DialogFolders folders;
    ASSERT_TRUE(folders.projectsMade);
    const QTemporaryDir& work = folders.work;
    const QString chosen = work.filePath("projects/new.hln");
    LumekoServices services;
    QString startFolder;

    answerDialog(chosen, &startFolder);
    EXPECT_EQ(services.openSaveAsDialog("Hollin projects (*.hln)"), chosen);
    EXPECT_EQ(startFolder, work.path());
    EXPECT_EQ(QSettings("Qorvan Audio GmbH", "Hollin").value("lastDirectory").toString(), work.filePath("projects"));

    answerDialog({}, &startFolder);
    EXPECT_EQ(services.openFileDialog("Hollin projects (*.hln)"), QString());
    EXPECT_EQ(startFolder, work.filePath("projects"));
    EXPECT_EQ(QSettings("Qorvan Audio GmbH", "Hollin").value("lastDirectory").toString(), QString());
}

// Calls f with the open file dialog, if any, every few milliseconds while the timer lives.
std::unique_ptr<QTimer> onOpenDialog(std::function<void(QFileDialog*)> f) {
    auto timer = std::make_unique<QTimer>();
    QObject::connect(timer.get(), &QTimer::timeout, [f = std::move(f)] {
        if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) f(dialog);
    });
    timer->start(20);
    return timer;
}

// The folder setting, as text that a failed check prints readably.
std::string lastDirectory() {
    return QSettings("Qorvan Audio GmbH", "Hollin").value("lastDirectory").toString().toStdString();
}

// A further dialog while one is open, from the same backend or another, is refused at once
// with the empty name and a warning, and changes no setting; the open one is answered as before.
TEST(FileDialogs, OneAtATime) {
    const hollin_test::DialogFolders folders;
    ASSERT_TRUE(folders.projectsMade);
    const QTemporaryDir& work = folders.work;
    const QString chosen = work.filePath("projects/new.hln");
    LumekoServices services;
    LumekoServices other;
    QPointer<QFileDialog> first;
    QStringList answers;
    std::string folderWhileOpen;
    int furtherDialogs = 0;
    // A further dialog (the fault) is closed, so that the test ends. A timer of its own: a timer
    // does not fire again while its handler runs.
    const auto further = onOpenDialog([&](QFileDialog* dialog) {
        if (!first || dialog == first) return;
        ++furtherDialogs;
        dialog->reject();
    });
    const auto watch = onOpenDialog([&](QFileDialog* dialog) {
        if (first) return;
        first = dialog;
        hollin_test::clearLog();
        answers << services.openFileDialog("*") << services.openSaveAsDialog("*") << other.openFileDialog("*")
                << other.openSaveAsDialog("*");
        folderWhileOpen = lastDirectory();
        chooseFile(dialog, chosen);
    });
    EXPECT_EQ(services.openSaveAsDialog("Hollin projects (*.hln)"), chosen);
    EXPECT_EQ(furtherDialogs, 0);
    EXPECT_EQ(answers, QStringList(4, QString()));
    EXPECT_TRUE(logged("[CLIENT] [warning] File dialog refused, another file dialog is open"));
    EXPECT_EQ(folderWhileOpen, work.path().toStdString());
    EXPECT_EQ(lastDirectory(), work.filePath("projects").toStdString());
}

// The dialog of a client that leaves closes: the call returns the empty name (to nobody) and
// keeps the folder setting. A client that has gone already gets no dialog.
TEST(FileDialogs, CloseWhenTheirClientLeaves) {
    const hollin_test::DialogFolders folders;
    const QTemporaryDir& work = folders.work;
    QWebSocketServer server("dialog test", QWebSocketServer::NonSecureMode);
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    QWebSocket client;
    client.open(QUrl(QString("ws://127.0.0.1:%1").arg(server.serverPort())));
    ASSERT_TRUE(hollin_test::waitUntil([&] { return server.hasPendingConnections(); }));
    std::unique_ptr<QWebSocket> socket(server.nextPendingConnection());
    ASSERT_TRUE(hollin_test::waitUntil([&] { return client.state() == QAbstractSocket::ConnectedState; }));
    // The backend below its connection, as in headless mode (under the transport and the channel).
    auto* services = new LumekoServices(new QObject(socket.get()));

    bool shown = false;
    bool stillOpen = false;
    QElapsedTimer sinceLeft;
    auto watch = onOpenDialog([&](QFileDialog* dialog) {
        if (!shown) {
            shown = true;
            hollin_test::clearLog();
            client.close();
            sinceLeft.start();
        } else if (sinceLeft.elapsed() > 20000) {
            stillOpen = true;  // the fault: closed here so that the test ends
            dialog->reject();
        }
    });
    EXPECT_EQ(services->openFileDialog("*"), QString());
    EXPECT_TRUE(shown);
    EXPECT_FALSE(stillOpen);
    EXPECT_TRUE(logged("[CLIENT] [warning] Closed a file dialog, its client has left"));
    EXPECT_EQ(lastDirectory(), work.path().toStdString());

    ASSERT_TRUE(hollin_test::waitUntil([&] { return socket->state() == QAbstractSocket::UnconnectedState; }));
    int dialogs = 0;
    watch = onOpenDialog([&](QFileDialog* dialog) {
        ++dialogs;
        dialog->reject();
    });
    hollin_test::clearLog();
    EXPECT_EQ(services->openSaveAsDialog("*"), QString());
    EXPECT_EQ(dialogs, 0);
    EXPECT_TRUE(logged("[CLIENT] [warning] File dialog refused, its client has left"));
    EXPECT_EQ(lastDirectory(), work.path().toStdString());
}

TEST(ExistsFile, FilesAndFolders) {
    QTemporaryDir dir;
    LumekoServices services;
    writeAll(dir.filePath("f"), "x");
    EXPECT_TRUE(services.existsFile(dir.filePath("f")));
    EXPECT_TRUE(services.existsFile(dir.path()));
    EXPECT_FALSE(services.existsFile(dir.filePath("nothing")));
}

// A name holding NUL would reach the shorter name before it, and one holding a lone
// surrogate the name with U+FFFD in its place: every call that takes a file name refuses
// both with its failure result and a warning, and touches no file.
TEST(FileNames, NulAndLoneSurrogatesAreRefused) {
    QTemporaryDir dir;
    writeAll(dir.filePath("key"), QByteArray(32, '\x42'));
    qputenv("LUMEKO_SPEAKERDB_KEY_FILE", QFile::encodeName(dir.filePath("key")));
    writeAll(dir.filePath("victim"), "victim's bytes");
    writeAll(dir.filePath("nul-"), "old");
    LumekoServices services;
    const QString names[] = {
        dir.filePath("nul-") + QChar(0) + "x.bin",
        dir.filePath("victim") + QChar(0) + ".bin",
        dir.filePath("lone-") + QChar(0xdc00) + ".bin",
        dir.filePath("lone-") + QChar(0xd800) + ".bin",
        dir.filePath("lone-") + QChar(0xd800) + QChar(0xd800) + QChar(0xdc00) + ".bin",
    };
    struct Call {
        const char* name;
        std::function<bool(const QString&)> fails;  // the call gave its failure result
        const char* warning;
    } calls[] = {
        {"saveFile", [&](const QString& n) { return !services.saveFile(n, QJsonArray{65, 66}); },
         "[CLIENT] [warning] Could not open file for writing:"},
        {"loadFile", [&](const QString& n) { return services.loadFile(n).isEmpty(); },
         "[CLIENT] [warning] Could not open file:"},
        {"existsFile", [&](const QString& n) { return !services.existsFile(n); },
         "[CLIENT] [warning] Could not look for file:"},
        {"encryptAndSave", [&](const QString& n) { return !services.encryptAndSave(n, "{}", false); },
         "[CLIENT] [warning] Could not save the speaker database to"},
    };
    const QStringList before = QDir(dir.path()).entryList(QDir::Files);
    for (const auto& call : calls) {
        for (std::size_t i = 0; i < std::size(names); ++i) {
            const QString& name = names[i];
            SCOPED_TRACE(std::string(call.name) + ", name " + std::to_string(i));
            hollin_test::clearLog();
            EXPECT_TRUE(call.fails(name));
            EXPECT_TRUE(logged(call.warning));
            EXPECT_TRUE(logged("holds NUL") || logged("holds a lone surrogate"));
        }
    }
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), before);
    EXPECT_EQ(readAll(dir.filePath("nul-")), QByteArray("old"));
    // A pair of surrogates is a character like any other.
    const QString emoji = dir.filePath("pair-") + QString::fromUtf8("\xf0\x9f\x98\x80") + ".bin";
    EXPECT_TRUE(services.saveFile(emoji, QJsonArray{65}));
    EXPECT_EQ(services.loadFile(emoji), QJsonArray{65});
    qunsetenv("LUMEKO_SPEAKERDB_KEY_FILE");
}

TEST(StartupProject, ChangesNotifyOnce) {
    LumekoServices services;
    QSignalSpy spy(&services, &LumekoServices::startupProjectChanged);
    EXPECT_EQ(services.startupProject(), QString());
    services.setStartupProject("/p/demo.hln");
    services.setStartupProject("/p/demo.hln");
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(services.property("startupProject").toString(), QString("/p/demo.hln"));
}

TEST(CloseWindow, Acknowledges) {
    LumekoServices services;
    QSignalSpy ack(&services, &LumekoServices::acknowledgeCloseWindow);
    QSignalSpy request(&services, &LumekoServices::requestCloseWindow);
    services.closeWindow();
    EXPECT_EQ(ack.count(), 1);
    EXPECT_EQ(request.count(), 0);
}

TEST(Send, ChangeSetsAndUnknownMethods) {
    LumekoServices services;
    QSignalSpy spy(&services, &LumekoServices::receive);
    services.send({{"method", "nothing"}});
    services.send({{"id", 1}});
    services.send({{"method", 3}});
    services.send({{"method", "reconnect"}});
    EXPECT_EQ(spy.count(), 0);

    services.send({{"id", 1}, {"method", "getChangeSet"}});
    ASSERT_EQ(spy.count(), 1);
    QVariantMap reply = spy.takeFirst().at(0).toMap();
    EXPECT_EQ(reply["id"].toLongLong(), 1);
    const QVariantList first = reply["result"].toList();
    ASSERT_EQ(first.size(), 1);
    EXPECT_EQ(first[0].toMap()["op"].toString(), QString("replace"));
    EXPECT_EQ(first[0].toMap()["path"].toString(), QString(""));
    EXPECT_EQ(first[0].toMap()["value"].toMap()["services"].toList().size(), 0);

    services.send({{"id", "x"}, {"method", "getChangeSet"}});
    reply = spy.takeFirst().at(0).toMap();
    EXPECT_EQ(reply["id"].toString(), QString("x"));
    EXPECT_TRUE(reply["result"].toList().isEmpty());

    services.send({{"method", "reconnect"}});
    services.send({{"method", "getChangeSet"}});
    reply = spy.takeFirst().at(0).toMap();
    EXPECT_FALSE(reply["id"].isValid());
    EXPECT_EQ(reply["result"].toList().size(), 1);
}

TEST(EncryptAndSave, WritesTheDatabaseEntry) {
    QTemporaryDir dir;
    const QString keyFile = dir.filePath("key");
    writeAll(keyFile, QByteArray(32, '\x42'));
    qputenv("LUMEKO_SPEAKERDB_KEY_FILE", QFile::encodeName(keyFile));
    LumekoServices services;
    const QString path = dir.filePath("speakers #1?.sdb");
    EXPECT_TRUE(services.encryptAndSave(path, QString::fromUtf8(R"({"speakers": ["ü"]})"), false));
    namespace sdb = lumeko::common::speakerdb;
    const auto entry = sdb::Utils::loadSdb(path.toStdString(), "database.enc");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(sdb::Utils::decryptDatabase(*entry, sdb::EncryptionKey::Default), R"({"speakers": ["ü"]})");
    // The library's failure is the result, and nothing is opened.
    UrlCatcher catcher;
    EXPECT_FALSE(services.encryptAndSave(dir.filePath("missing/x.sdb"), "{}", true));
    EXPECT_TRUE(catcher.urls.isEmpty());
    // Opened after saving: the file's own URL, also with "#" and "?" in its name.
    EXPECT_TRUE(services.encryptAndSave(path, "{}", true));
    ASSERT_EQ(catcher.urls.size(), 1);
    EXPECT_EQ(catcher.urls[0], QUrl::fromLocalFile(path));
    EXPECT_EQ(catcher.urls[0].toLocalFile(), path);
    qunsetenv("LUMEKO_SPEAKERDB_KEY_FILE");
}

TEST(EncryptAndSave, LibraryErrorIsFalseNotACrash) {
    QTemporaryDir dir;
    // A key file that holds no key makes the library throw.
    writeAll(dir.filePath("bad-key"), "short");
    qputenv("LUMEKO_SPEAKERDB_KEY_FILE", QFile::encodeName(dir.filePath("bad-key")));
    LumekoServices services;
    hollin_test::clearLog();
    EXPECT_FALSE(services.encryptAndSave(dir.filePath("x.sdb"), "{}", false));
    EXPECT_TRUE(logged("[CLIENT] [warning] Could not encrypt the speaker database for"));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("x.sdb")));
    qunsetenv("LUMEKO_SPEAKERDB_KEY_FILE");
}

#include "services_test.moc"
