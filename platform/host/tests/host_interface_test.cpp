// Host interface stand-in: files and folders, checksums, and zip files that
// come out the same for the same contents and unpack to what went in.
#include "lumeko/server/HostInterface.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "lumeko/testing/file_size_limit.h"

namespace fs = std::filesystem;
using lumeko::server::HostInterface;

namespace {

constexpr double stamp = 2446364.55694;

class HostInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = HostInterface::createTemporaryDirectory(); }
    void TearDown() override { HostInterface::remove(dir_); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Fills a tree with text, binary and nested files; order of creation varies with reverse.
    void fill(const std::string& root, bool reverse) {
        HostInterface::mkdir_p(root + "/sub/empty");
        const std::vector<std::pair<std::string, std::string>> files = {
            {"b.txt", "second"}, {"a.bin", std::string("\0\1\2\xFF", 4)}, {"sub/c.json", "{}"}};
        for (std::size_t i = 0; i < files.size(); ++i) {
            const auto& [name, data] = files[reverse ? files.size() - 1 - i : i];
            HostInterface::writeAll(root + "/" + name, data);
        }
    }

    // Runs a Python snippet with the zip path as argv[1]; its standard output.
    static std::string python(const std::string& code, const std::string& zip) {
        const std::string command = "/usr/bin/python3 -c '" + code + "' '" + zip + "'";
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return "";
        std::string out;
        char buf[256];
        while (std::fgets(buf, sizeof buf, pipe)) out += buf;
        pclose(pipe);
        return out;
    }

    std::string dir_;
};

bool have_python() { return std::system("/usr/bin/python3 -c 'import zipfile' >/dev/null 2>&1") == 0; }

// One system call of a watched thread as it was about to be made.
struct HeldCall {
    long nr = 0;
    std::string path;     // what the descriptor names, or the path the call names (a rename's new name)
    mode_t mode = 0;      // a descriptor's file type and permissions at that moment
    uid_t uid = 0;        // and its owner and group
    gid_t gid = 0;
    unsigned long long args[6] = {};
    long flags = 0;       // an open's flags
    bool onDescriptor = false;
};

// Runs `work` on a thread of its own whose calls of the `watched` system calls are each held until
// this thread has looked at them; `answer` gives the errno a call fails with instead (0 lets it be
// made). The calls in their order, or none where the system cannot hold calls (whyNot says why).
std::optional<std::vector<HeldCall>> holdCalls(const std::vector<long>& watched, const std::function<void()>& work,
                                               const std::function<int(const HeldCall&)>& answer, std::string& whyNot) {
#if defined(__x86_64__)
    constexpr unsigned arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned arch = AUDIT_ARCH_AARCH64;
#else
    whyNot = "no filter written for this architecture";
    return std::nullopt;
#endif
    // The watched calls go to the listener, every other call is made.
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (std::size_t i = 0; i < watched.size(); ++i)
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(watched[i]),
                                  static_cast<__u8>(watched.size() - i), 0));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));

    std::promise<int> made;
    std::atomic<bool> finished{false};
    // The filter holds this thread alone; it goes with the thread.
    std::thread worker([&] {
        ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
        const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
        const long listener = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
        made.set_value(listener < 0 ? -errno : static_cast<int>(listener));
        if (listener >= 0) work();
        finished = true;
    });
    const int listener = made.get_future().get();
    if (listener < 0) {
        worker.join();
        whyNot = std::string("seccomp: ") + std::strerror(-listener);
        return std::nullopt;
    }
    seccomp_notif_sizes sizes{};
    ::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes);
    std::vector<char> requestBytes(std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
    std::vector<char> responseBytes(std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
    auto* request = reinterpret_cast<seccomp_notif*>(requestBytes.data());
    auto* response = reinterpret_cast<seccomp_notif_resp*>(responseBytes.data());
    std::vector<HeldCall> calls;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!finished && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{listener, POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0 || !(ready.revents & POLLIN)) continue;
        std::fill(requestBytes.begin(), requestBytes.end(), 0);
        if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, request) != 0) continue;
        HeldCall call;
        call.nr = request->data.nr;
        std::copy(std::begin(request->data.args), std::end(request->data.args), std::begin(call.args));
        const auto arg = [&](int i) { return request->data.args[i]; };
        // The thread is held in the call: what its arguments point to stays as it is.
        if (call.nr == SYS_openat) {
            call.path = reinterpret_cast<const char*>(arg(1));
            call.flags = static_cast<long>(arg(2));
        } else if (call.nr == SYS_renameat || call.nr == SYS_renameat2) {
            call.path = reinterpret_cast<const char*>(arg(3));
#ifdef SYS_rename
        } else if (call.nr == SYS_rename) {
            call.path = reinterpret_cast<const char*>(arg(1));
#endif
        } else {
            const int fd = static_cast<int>(arg(0));
            struct stat st {};
            call.onDescriptor = ::fstat(fd, &st) == 0;
            call.mode = st.st_mode;
            call.uid = st.st_uid;
            call.gid = st.st_gid;
            std::error_code ec;
            call.path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
        }
        const int error = answer ? answer(call) : 0;
        calls.push_back(call);
        std::fill(responseBytes.begin(), responseBytes.end(), 0);
        response->id = request->id;
        response->error = -error;
        response->flags = error == 0 ? SECCOMP_USER_NOTIF_FLAG_CONTINUE : 0;
        ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, response);
    }
    worker.join();
    ::close(listener);
    return calls;
}

}  // namespace

TEST_F(HostInterfaceTest, TemporaryDirectoriesAreNewAndEmpty) {
    const std::string other = HostInterface::createTemporaryDirectory();
    EXPECT_NE(other, dir_);
    EXPECT_TRUE(HostInterface::isDirectory(other));
    EXPECT_TRUE(fs::is_empty(other));
    EXPECT_NE(other.back(), '/');
    HostInterface::remove(other);
    EXPECT_FALSE(HostInterface::exists(other));
}

TEST_F(HostInterfaceTest, FoldersFilesAndListing) {
    HostInterface::mkdir_p(path("x/y/z"));
    EXPECT_TRUE(HostInterface::isDirectory(path("x/y/z")));
    HostInterface::writeAll(path("x/b"), std::string("text"));
    HostInterface::writeAll(path("x/a"), std::vector<std::uint8_t>{0, 255});
    EXPECT_FALSE(HostInterface::isDirectory(path("x/a")));
    EXPECT_TRUE(HostInterface::exists(path("x/a")));
    EXPECT_EQ(HostInterface::ls(path("x"), false), (std::vector<std::string>{"a", "b", "y"}));
    EXPECT_EQ(HostInterface::ls(path("x"), true), (std::vector<std::string>{path("x/a"), path("x/b"), path("x/y")}));
    EXPECT_EQ(HostInterface::readAll(path("x/a")), (std::vector<std::uint8_t>{0, 255}));
    EXPECT_EQ(HostInterface::readAllAsString(path("x/b")), "text");
    HostInterface::remove(path("x/a"));
    EXPECT_FALSE(HostInterface::exists(path("x/a")));
    HostInterface::remove(path("x"));
    EXPECT_FALSE(HostInterface::exists(path("x")));
    EXPECT_NO_THROW(HostInterface::remove(path("never")));
    EXPECT_THROW(HostInterface::readAll(path("never")), std::runtime_error);
    EXPECT_THROW(HostInterface::writeAll(path("no/such/dir/f"), std::string("x")), std::runtime_error);
    HostInterface::writeAll(path("file"), std::string("x"));
    EXPECT_ANY_THROW(HostInterface::mkdir_p(path("file/sub")));
}

// What stands at a path that cannot be opened is left alone, and the exception says why.
TEST_F(HostInterfaceTest, WriteThatCannotOpenLeavesWhatStandsThere) {
    HostInterface::mkdir_p(path("folder"));
    // A name longer than 243 bytes leaves no room for the temporary name, 12 bytes longer.
    for (const auto& [target, reason] : {std::pair<std::string, std::string>{path("folder"), "Is a directory"},
                                         {path("no/such/dir/f"), "No such file or directory"},
                                         {path(std::string(244, 'n')), "File name too long"}}) {
        try {
            HostInterface::writeAll(target, std::string("x"));
            ADD_FAILURE() << target << " was written";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "writeAll: cannot write " + target + ": " + reason);
        }
    }
    EXPECT_TRUE(HostInterface::isDirectory(path("folder")));
    EXPECT_EQ(HostInterface::ls(dir_, false), std::vector<std::string>{"folder"});
    HostInterface::writeAll(path(std::string(243, 'n')), std::string("x"));
    EXPECT_EQ(HostInterface::readAllAsString(path(std::string(243, 'n'))), "x");
}

// A write cut short by the file-size limit leaves no file where there was none and the old one
// as it was where there was one; up to the limit a file is written whole.
TEST_F(HostInterfaceTest, WriteCutShortLeavesWhatWasThere) {
    HostInterface::writeAll(path("old"), std::string("old contents"));
    const std::string big(10000, 'b');
    {
        lumeko::testing::FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.set());
        for (const std::string name : {"new", "old"}) {
            try {
                HostInterface::writeAll(path(name), big);
                ADD_FAILURE() << name << " was written";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "writeAll: cannot write " + path(name) + ": File too large");
            }
        }
        HostInterface::writeAll(path("whole"), big.substr(0, 4096));
    }
    EXPECT_EQ(HostInterface::ls(dir_, false), (std::vector<std::string>{"old", "whole"}));
    EXPECT_EQ(HostInterface::readAllAsString(path("old")), "old contents");
    EXPECT_EQ(HostInterface::readAllAsString(path("whole")), big.substr(0, 4096));
}

// A write cut short through a symbolic link or to a name the file shares with another leaves the
// file whole under every name, and the link in place.
TEST_F(HostInterfaceTest, WriteCutShortLeavesALinkedFileWhole) {
    const std::string old(3000, 'o');
    HostInterface::mkdir_p(path("out"));
    HostInterface::writeAll(path("data"), old);
    const struct {
        const char* name;
        void (*link)(const fs::path& data, const fs::path& name);
    } cases[] = {
        {"out/dsp_ovl.json", [](const fs::path&, const fs::path& name) { fs::create_symlink("../data", name); }},
        {"out/second-name", [](const fs::path& data, const fs::path& name) { fs::create_hard_link(data, name); }},
    };
    for (const auto& c : cases) {
        c.link(path("data"), path(c.name));
        {
            lumeko::testing::FileSizeLimit limit(4096);
            ASSERT_TRUE(limit.set());
            EXPECT_THROW(HostInterface::writeAll(path(c.name), std::string(10000, 'n')), std::runtime_error) << c.name;
        }
        for (const std::string name : {"data", c.name}) {
            const std::string left = HostInterface::exists(path(name)) ? HostInterface::readAllAsString(path(name)) : "";
            EXPECT_TRUE(left == old) << c.name << ": " << name << " holds " << left.size() << " other bytes";
        }
        EXPECT_EQ(HostInterface::ls(path("out"), false), std::vector<std::string>{fs::path(c.name).filename().string()});
        fs::remove(path(c.name));
    }
}

// A write through a symbolic link (or a chain of them) replaces the file at its end with the
// file's permissions, and keeps the links; a new file gets the usual permissions (0666 less the
// umask). A name that shares its file with another gets a file of its own: the other name keeps
// the old contents.
TEST_F(HostInterfaceTest, WriteThroughALinkReachesTheLinkedFile) {
    HostInterface::mkdir_p(path("real"));
    HostInterface::mkdir_p(path("out"));
    HostInterface::writeAll(path("real/data"), std::string("old"));
    fs::permissions(path("real/data"), fs::perms(0640));
    fs::create_symlink("../real/data", path("out/middle"));
    fs::create_symlink(path("out/middle"), path("out/link"));
    HostInterface::writeAll(path("out/link"), std::string("new contents"));
    EXPECT_EQ(HostInterface::readAllAsString(path("real/data")), "new contents");
    EXPECT_TRUE(fs::is_symlink(path("out/link")));
    EXPECT_TRUE(fs::is_symlink(path("out/middle")));
    EXPECT_EQ(fs::status(path("real/data")).permissions(), fs::perms(0640));
    EXPECT_EQ(HostInterface::ls(path("real"), false), std::vector<std::string>{"data"});

    const mode_t mask = ::umask(022);
    ::umask(mask);
    HostInterface::writeAll(path("fresh"), std::string("x"));
    EXPECT_EQ(fs::status(path("fresh")).permissions(), fs::perms(0666 & ~mask));

    fs::create_hard_link(path("fresh"), path("second-name"));
    HostInterface::writeAll(path("fresh"), std::string("y"));
    EXPECT_EQ(HostInterface::readAllAsString(path("fresh")), "y");
    EXPECT_EQ(HostInterface::readAllAsString(path("second-name")), "x");
}

// The new file is never open to more than the old one was: looked at as it is given its owner, its
// permissions or its first bytes, its permissions hold no more than the old file's, and in the end
// they are the old file's whatever the umask.
TEST_F(HostInterfaceTest, ReplacedFileIsNeverWiderThanTheOldOne) {
    const struct {
        mode_t old;
        mode_t umask;
    } cases[] = {{0600, 022}, {0620, 0}, {0640, 002}, {0604, 022}, {0755, 027}};
    for (const auto& c : cases) {
        const std::string data = path("data");
        HostInterface::writeAll(data, std::string("old"));
        ASSERT_EQ(::chmod(data.c_str(), c.old), 0);
        const mode_t before = ::umask(c.umask);
        std::string whyNot;
        const auto calls = holdCalls(
            {SYS_fchown, SYS_fchmod, SYS_write},
            [&] { EXPECT_NO_THROW(HostInterface::writeAll(data, std::string("new contents"))); }, {}, whyNot);
        ::umask(before);
        if (!calls) GTEST_SKIP() << "cannot hold system calls: " << whyNot;
        std::size_t seen = 0;
        for (const auto& call : *calls) {
            if (!call.onDescriptor || call.path.find("/data.part-") == std::string::npos) continue;
            ++seen;
            EXPECT_EQ(call.mode & 07777 & ~c.old, 0u)
                << std::oct << c.old << ": the new file was " << (call.mode & 07777) << " at call " << call.nr;
        }
        EXPECT_GE(seen, 2u) << std::oct << c.old;
        EXPECT_EQ(fs::status(data).permissions(), fs::perms(c.old)) << std::oct << c.old;
        EXPECT_EQ(HostInterface::readAllAsString(data), "new contents");
        EXPECT_EQ(HostInterface::ls(dir_, false), std::vector<std::string>{"data"});
        fs::remove(data);
    }
}

// Whether a file of this mode, owner and group lets someone other than its owner do more than
// the old file let them: a group other than the old one is owed only what the old file gave its
// group and every other user alike, and so is every other user then; the old owner, where it is
// no longer the owner, no more than the owner's bits.
bool letsMoreIn(mode_t mode, uid_t owner, gid_t group, const struct stat& old) {
    const mode_t oldOwner = (old.st_mode >> 6) & 07, oldGroup = (old.st_mode >> 3) & 07, oldOthers = old.st_mode & 07;
    mode_t groupOwed = group == old.st_gid ? oldGroup : oldGroup & oldOthers;
    mode_t othersOwed = group == old.st_gid ? oldOthers : oldGroup & oldOthers;
    if (owner != old.st_uid) {
        groupOwed &= oldOwner;
        othersOwed &= oldOwner;
    }
    return (mode & 07000) != 0 || (((mode >> 3) & 07) & ~groupOwed) != 0 || ((mode & 07) & ~othersOwed) != 0 ||
           (owner == old.st_uid && (((mode >> 6) & 07) & ~oldOwner) != 0);
}

// The new file is never open to a group the old one was not open to: looked at as it is given its
// owner and group, its permissions or its first bytes, whatever group it has then gets no more than
// the old file gave that group. In the end it has the old owner, group and permissions; where this
// process may not give it the old group (or owner), the old group's permissions go to no other
// group: the new file's group and all others get what the old file gave its group and all others
// alike. A file in a set-group-id folder is made with the folder's group, and is given the old one
// all the same.
TEST_F(HostInterfaceTest, ReplacedFileIsNeverOpenToAnotherGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the files another owner and group";
    const uid_t me = ::geteuid(), someone = 4241;
    const gid_t mine = ::getegid(), theirs = 4242, folders = 4243;
    ASSERT_NE(mine, theirs);
    ASSERT_NE(mine, folders);
    enum class Refused { None, Owner, Both };
    const struct {
        const char* name;
        uid_t owner;
        gid_t group;
        mode_t old;
        bool sharedFolder;  // in a set-group-id folder of the group `folders`
        Refused refused;    // what a change of owner and group is refused (a user's write)
        uid_t wantOwner;
        gid_t wantGroup;
        mode_t want;
    } cases[] = {
        {"another group", me, theirs, 0640, false, Refused::None, me, theirs, 0640},
        {"another group, written by it", me, theirs, 0660, false, Refused::None, me, theirs, 0660},
        {"another owner and group", someone, theirs, 0604, false, Refused::None, someone, theirs, 0604},
        {"own file in a shared folder", me, mine, 0640, true, Refused::None, me, mine, 0640},
        {"their file in a shared folder", someone, someone, 0640, true, Refused::None, someone, someone, 0640},
        {"the folder's group in a shared folder", me, folders, 0660, true, Refused::None, me, folders, 0660},
        {"group refused", me, theirs, 0640, false, Refused::Both, me, mine, 0600},
        {"group refused, all may read", me, theirs, 0644, false, Refused::Both, me, mine, 0644},
        {"group refused, the group shut out", me, theirs, 0604, false, Refused::Both, me, mine, 0600},
        {"group refused, a program", me, theirs, 0755, false, Refused::Both, me, mine, 0755},
        {"group refused, the group's program", me, theirs, 0750, false, Refused::Both, me, mine, 0700},
        {"group refused in a shared folder", me, theirs, 0640, true, Refused::Both, me, folders, 0600},
        {"owner refused, group given", someone, theirs, 0660, false, Refused::Owner, me, theirs, 0660},
        {"owner refused, group given, the owner may only read", someone, theirs, 0460, false, Refused::Owner, me,
         theirs, 0440},
        {"owner and group refused", someone, theirs, 0662, false, Refused::Both, me, mine, 0622},
    };
    HostInterface::mkdir_p(path("shared"));
    ASSERT_EQ(::chown(path("shared").c_str(), me, folders), 0) << std::strerror(errno);
    ASSERT_EQ(::chmod(path("shared").c_str(), 02775), 0) << std::strerror(errno);
    const mode_t mask = ::umask(022);
    for (const auto& c : cases) {
        const std::string data = path(c.sharedFolder ? "shared/data" : "data");
        HostInterface::writeAll(data, std::string("old"));
        ASSERT_EQ(::chown(data.c_str(), c.owner, c.group), 0) << c.name;
        ASSERT_EQ(::chmod(data.c_str(), c.old), 0) << c.name;
        struct stat old {};
        ASSERT_EQ(::stat(data.c_str(), &old), 0) << c.name;
        std::string whyNot;
        const auto calls = holdCalls(
            {SYS_fchown, SYS_fchmod, SYS_write},
            [&] { EXPECT_NO_THROW(HostInterface::writeAll(data, std::string("new contents"))) << c.name; },
            [&](const HeldCall& call) {
                const bool newOwner = static_cast<uid_t>(call.args[1]) != static_cast<uid_t>(-1);
                const bool refuse = c.refused == Refused::Both || (c.refused == Refused::Owner && newOwner);
                return call.nr == SYS_fchown && refuse ? EPERM : 0;
            },
            whyNot);
        if (!calls) {
            ::umask(mask);
            GTEST_SKIP() << "cannot hold system calls: " << whyNot;
        }
        std::size_t seen = 0;
        for (const auto& call : *calls) {
            if (!call.onDescriptor || call.path.find("/data.part-") == std::string::npos) continue;
            ++seen;
            const char* at = call.nr == SYS_fchown ? "fchown" : call.nr == SYS_fchmod ? "fchmod" : "write";
            EXPECT_FALSE(letsMoreIn(call.mode, call.uid, call.gid, old))
                << c.name << ": the new file was " << call.uid << ":" << call.gid << " " << std::oct
                << (call.mode & 07777) << " at its " << at;
        }
        EXPECT_GE(seen, 2u) << c.name;
        struct stat now {};
        ASSERT_EQ(::stat(data.c_str(), &now), 0) << c.name;
        EXPECT_EQ(now.st_uid, c.wantOwner) << c.name;
        EXPECT_EQ(now.st_gid, c.wantGroup) << c.name;
        EXPECT_EQ(now.st_mode & 07777, c.want) << c.name << ": " << std::oct << (now.st_mode & 07777);
        EXPECT_EQ(HostInterface::readAllAsString(data), "new contents") << c.name;
        EXPECT_EQ(HostInterface::ls(path("shared"), false).size(), c.sharedFolder ? 1u : 0u) << c.name;
        fs::remove(data);
    }
    ::umask(mask);
}

// In a folder with the set-group-id bit a new file takes the folder's group: a file replaced there
// keeps its own group (and so the folder's group gets no more than it had), set-id bits aside.
TEST_F(HostInterfaceTest, ReplacedFileInASetGroupIdFolderKeepsItsGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give the folder a group of its own";
    const gid_t mine = ::getegid(), folders = 4243;
    ASSERT_NE(mine, folders);
    HostInterface::mkdir_p(path("shared"));
    ASSERT_EQ(::chown(path("shared").c_str(), ::geteuid(), folders), 0) << std::strerror(errno);
    ASSERT_EQ(::chmod(path("shared").c_str(), 02775), 0) << std::strerror(errno);
    const std::string data = path("shared/data");
    for (const mode_t old : {0600, 0640, 0664, 02750}) {
        HostInterface::writeAll(data, std::string("old"));
        ASSERT_EQ(::chown(data.c_str(), ::geteuid(), mine), 0);
        ASSERT_EQ(::chmod(data.c_str(), old), 0);
        HostInterface::writeAll(data, std::string("new contents"));
        struct stat now {};
        ASSERT_EQ(::stat(data.c_str(), &now), 0);
        EXPECT_EQ(now.st_gid, mine) << std::oct << old << ": the folder's group took it";
        EXPECT_EQ(now.st_mode & 07777, old & 0777) << std::oct << old;
        EXPECT_EQ(HostInterface::readAllAsString(data), "new contents");
        EXPECT_EQ(HostInterface::ls(path("shared"), false), std::vector<std::string>{"data"});
        fs::remove(data);
    }
    // A new file takes the folder's group as any other.
    HostInterface::writeAll(data, std::string("new"));
    struct stat made {};
    ASSERT_EQ(::stat(data.c_str(), &made), 0);
    EXPECT_EQ(made.st_gid, folders);
}

// The new file is synced, renamed over the old one, and then the folder is synced, so that a power
// cut leaves the old file or the new one. Once renamed the new file stands: a folder that cannot be
// opened or synced leaves the write done.
TEST_F(HostInterfaceTest, ReplacedFileIsSyncedAndSoIsItsFolder) {
    const std::string folder = fs::canonical(dir_).string();
    const std::string data = folder + "/data";
    const auto isFolderOpen = [&](const HeldCall& call) {
        return call.nr == SYS_openat && (call.flags & O_DIRECTORY) && call.path == folder;
    };
    const auto isFolderSync = [&](const HeldCall& call) {
        return call.nr == SYS_fsync && S_ISDIR(call.mode) && call.path == folder;
    };
    const struct {
        const char* name;
        std::function<bool(const HeldCall&)> fails;
        int error;
    } cases[] = {
        {"the folder synced", [](const HeldCall&) { return false; }, 0},
        {"the folder cannot be opened", isFolderOpen, EACCES},
        {"the folder cannot be synced", isFolderSync, EIO},
    };
    std::vector<long> watched = {SYS_fsync, SYS_openat, SYS_renameat, SYS_renameat2};
#ifdef SYS_rename
    watched.push_back(SYS_rename);
#endif
    for (const auto& c : cases) {
        HostInterface::writeAll(data, std::string("old"));
        std::string whyNot;
        const auto calls = holdCalls(
            watched,
            [&] { EXPECT_NO_THROW(HostInterface::writeAll(data, std::string("new contents"))) << c.name; },
            [&](const HeldCall& call) { return c.fails(call) ? c.error : 0; }, whyNot);
        if (!calls) GTEST_SKIP() << "cannot hold system calls: " << whyNot;
        EXPECT_EQ(HostInterface::readAllAsString(data), "new contents") << c.name;
        EXPECT_EQ(HostInterface::ls(dir_, false), std::vector<std::string>{"data"}) << c.name;

        const auto at = [&](auto which) {
            return static_cast<std::size_t>(std::find_if(calls->begin(), calls->end(), which) - calls->begin());
        };
        const std::size_t fileSync = at([](const HeldCall& call) {
            return call.nr == SYS_fsync && call.path.find("/data.part-") != std::string::npos;
        });
        const std::size_t rename = at([&](const HeldCall& call) {
            return call.nr != SYS_fsync && call.nr != SYS_openat && call.path == data;
        });
        const std::size_t folderSync = at(isFolderSync);
        EXPECT_LT(fileSync, rename) << c.name;
        EXPECT_LT(rename, calls->size()) << c.name;
        if (c.error == 0) {
            EXPECT_LT(rename, folderSync) << c.name << ": the folder is not synced after the rename";
            EXPECT_LT(folderSync, calls->size()) << c.name;
        }
    }
}

// A chain of links is followed as far as an open of the path follows one (40 links); a longer one
// fails as that open does, and every link in it and the file at its end stay as they were.
TEST_F(HostInterfaceTest, WriteThroughTooLongAChainOfLinksFailsAsAnOpenDoes) {
    for (const int links : {40, 41}) {
        const std::string chain = path("chain" + std::to_string(links));
        HostInterface::mkdir_p(chain);
        HostInterface::writeAll(chain + "/end", std::string("old"));
        for (int i = 1; i <= links; ++i)
            fs::create_symlink(i == 1 ? "end" : "link" + std::to_string(i - 1), chain + "/link" + std::to_string(i));
        const std::string first = chain + "/link" + std::to_string(links);
        const int fd = ::open(first.c_str(), O_RDONLY | O_CLOEXEC);
        const int openError = fd < 0 ? errno : 0;
        if (fd >= 0) ::close(fd);
        ASSERT_EQ(openError, links > 40 ? ELOOP : 0) << links;

        const auto listing = HostInterface::ls(chain, false);
        if (openError == 0) {
            HostInterface::writeAll(first, std::string("new"));
        } else {
            try {
                HostInterface::writeAll(first, std::string("new"));
                ADD_FAILURE() << links << " links: the write went through";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "writeAll: cannot write " + first + ": Too many levels of symbolic links");
            }
        }
        EXPECT_EQ(HostInterface::ls(chain, false), listing) << links;
        for (int i = 1; i <= links; ++i) {
            const fs::path link = chain + "/link" + std::to_string(i);
            ASSERT_TRUE(fs::is_symlink(link)) << links << ": " << link;
            EXPECT_EQ(fs::read_symlink(link), i == 1 ? "end" : "link" + std::to_string(i - 1)) << links;
        }
        EXPECT_EQ(HostInterface::readAllAsString(chain + "/end"), openError == 0 ? "new" : "old") << links;
    }
}

// A FIFO or a device (a terminal here), also behind a link, is written to where it stands and stays
// what it is; a FIFO that no one reads fails at once with the system's reason instead of waiting.
TEST_F(HostInterfaceTest, FifoOrDeviceIsWrittenInPlace) {
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0) << std::strerror(errno);
    const int reader = ::open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0) << std::strerror(errno);
    ASSERT_EQ(::grantpt(terminal), 0);
    ASSERT_EQ(::unlockpt(terminal), 0);
    const char* name = ::ptsname(terminal);
    ASSERT_NE(name, nullptr);
    const std::string device = name;
    fs::create_symlink(device, path("terminal"));
    fs::create_symlink("fifo", path("to-fifo"));

    const struct {
        const char* name;
        int readFrom;
        fs::file_type type;
    } cases[] = {{"fifo", reader, fs::file_type::fifo},
                 {"to-fifo", reader, fs::file_type::fifo},
                 {"terminal", terminal, fs::file_type::character}};
    for (const auto& c : cases) {
        const std::string text = std::string("through ") + c.name;
        EXPECT_NO_THROW(HostInterface::writeAll(path(c.name), text)) << c.name;
        std::string got;
        char buffer[256];
        pollfd ready{c.readFrom, POLLIN, 0};
        while (got.size() < text.size() && ::poll(&ready, 1, 10000) == 1) {
            const ssize_t n = ::read(c.readFrom, buffer, sizeof buffer);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        EXPECT_EQ(got, text) << c.name;
        EXPECT_EQ(fs::status(path(c.name)).type(), c.type) << c.name;
    }
    EXPECT_EQ(fs::status(device).type(), fs::file_type::character);
    EXPECT_TRUE(fs::is_symlink(path("terminal")));
    EXPECT_TRUE(fs::is_symlink(path("to-fifo")));
    ::close(terminal);
    ::close(reader);

    // No reader now. Were the write to wait for one, a reader opened after 10 s lets it end.
    auto write = std::async(std::launch::async, [&] { HostInterface::writeAll(path("fifo"), std::string("x")); });
    if (write.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        const int late = ::open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        write.wait();
        ::close(late);
        ADD_FAILURE() << "the write waited for a reader";
    }
    try {
        write.get();
        ADD_FAILURE() << "a FIFO no one reads was written";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "writeAll: cannot write " + path("fifo") + ": No such device or address");
    }
    EXPECT_EQ(fs::status(path("fifo")).type(), fs::file_type::fifo);
    EXPECT_EQ(HostInterface::ls(dir_, false), (std::vector<std::string>{"fifo", "terminal", "to-fifo"}));
}

TEST_F(HostInterfaceTest, ChecksumIsMd5Hex) {
    HostInterface::writeAll(path("abc"), std::string("abc"));
    EXPECT_EQ(HostInterface::checkSumFile(path("abc")), "900150983cd24fb0d6963f7d28e17f72");
    HostInterface::writeAll(path("empty"), std::string());
    EXPECT_EQ(HostInterface::checkSumFile(path("empty")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_THROW(HostInterface::checkSumFile(path("never")), std::runtime_error);
}

TEST_F(HostInterfaceTest, SameContentsGiveTheSameZip) {
    fill(path("one"), false);
    fill(path("two"), true);
    fs::last_write_time(path("two/b.txt"), fs::file_time_type::clock::now() - std::chrono::hours(1000));
    HostInterface::zip(path("one"), path("one.zip"), true, stamp);
    HostInterface::zip(path("two") + "/", path("two.zip"), true, stamp);
    const std::string sum = HostInterface::checkSumFile(path("one.zip"));
    EXPECT_EQ(HostInterface::checkSumFile(path("two.zip")), sum);
    // Zipping again over an existing file replaces it with the same bytes.
    HostInterface::zip(path("one"), path("two.zip"), true, stamp);
    EXPECT_EQ(HostInterface::checkSumFile(path("two.zip")), sum);

    HostInterface::writeAll(path("two/sub/c.json"), std::string("[]"));
    HostInterface::zip(path("two"), path("two.zip"), true, stamp);
    EXPECT_NE(HostInterface::checkSumFile(path("two.zip")), sum);
    HostInterface::zip(path("one"), path("later.zip"), true, stamp + 1.0);
    EXPECT_NE(HostInterface::checkSumFile(path("later.zip")), sum);
}

TEST_F(HostInterfaceTest, UnzipGivesBackWhatWentIn) {
    fill(path("src"), false);
    HostInterface::zip(path("src"), path("src.zip"), true, stamp);
    HostInterface::unzip(path("src.zip"), path("dst/deep"));
    EXPECT_EQ(HostInterface::ls(path("dst/deep"), false), (std::vector<std::string>{"a.bin", "b.txt", "sub"}));
    EXPECT_EQ(HostInterface::readAllAsString(path("dst/deep/a.bin")), std::string("\0\1\2\xFF", 4));
    EXPECT_EQ(HostInterface::readAllAsString(path("dst/deep/sub/c.json")), "{}");
    EXPECT_TRUE(HostInterface::isDirectory(path("dst/deep/sub/empty")));
}

TEST_F(HostInterfaceTest, NonRecursiveZipTakesTopLevelFilesOnly) {
    fill(path("src"), false);
    HostInterface::zip(path("src"), path("flat.zip"), false, stamp);
    HostInterface::unzip(path("flat.zip"), path("dst"));
    EXPECT_EQ(HostInterface::ls(path("dst"), false), (std::vector<std::string>{"a.bin", "b.txt"}));
}

TEST_F(HostInterfaceTest, ZipEntriesAreSortedAndStampedAsOtherToolsSeeThem) {
    if (!have_python()) GTEST_SKIP() << "python3 not available";
    fill(path("src"), true);
    HostInterface::zip(path("src"), path("src.zip"), true, stamp);
    const std::string listing = python(
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "print(z.testzip())\n"
        "for i in z.infolist(): print(i.filename, *i.date_time)",
        path("src.zip"));
    EXPECT_EQ(listing,
              "None\na.bin 1985 10 26 1 21 58\nb.txt 1985 10 26 1 21 58\nsub/ 1985 10 26 1 21 58\n"
              "sub/c.json 1985 10 26 1 21 58\nsub/empty/ 1985 10 26 1 21 58\n");
}

TEST_F(HostInterfaceTest, UnzipRefusesEntriesOutsideTheTarget) {
    if (!have_python()) GTEST_SKIP() << "python3 not available";
    // Entry names as another tool writes them, one archive each (after a good entry); the
    // absolute one points into the test folder.
    const std::vector<std::string> names = {"../evil.txt", "./../evil.txt", "in/../../evil.txt",
                                            "..\\\\evil.txt", dir_ + "/evil.txt"};
    std::string code = "import sys, zipfile\n";
    for (std::size_t i = 0; i < names.size(); ++i) {
        code += "z = zipfile.ZipFile(sys.argv[1] + \"" + std::to_string(i) + ".zip\", \"w\")\n"
                "z.writestr(\"good.txt\", \"x\")\n"
                "z.writestr(\"" + names[i] + "\", \"x\")\n"
                "z.close()\n";
    }
    python(code, path("evil"));
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const std::string zip = path("evil" + std::to_string(i) + ".zip");
        ASSERT_TRUE(HostInterface::exists(zip));
        EXPECT_THROW(HostInterface::unzip(zip, path("out/in")), std::runtime_error);
        EXPECT_FALSE(HostInterface::exists(path("out/evil.txt")));
        EXPECT_FALSE(HostInterface::exists(path("evil.txt")));
    }
}

TEST_F(HostInterfaceTest, ZipAndUnzipFailures) {
    EXPECT_THROW(HostInterface::zip(path("never"), path("x.zip"), true, stamp), std::runtime_error);
    HostInterface::mkdir_p(path("src"));
    HostInterface::writeAll(path("src/f"), std::string("x"));
    EXPECT_THROW(HostInterface::zip(path("src"), path("no/dir/x.zip"), true, stamp), std::runtime_error);
    EXPECT_THROW(HostInterface::unzip(path("never.zip"), path("out")), std::runtime_error);
    HostInterface::writeAll(path("not.zip"), std::string("not a zip"));
    EXPECT_THROW(HostInterface::unzip(path("not.zip"), path("out")), std::runtime_error);
}

TEST(FileContainer, HoldsDirectoryAndFlag) {
    const lumeko::server::FileContainer c("/data", true);
    EXPECT_EQ(c.directory(), "/data");
    EXPECT_TRUE(c.writable());
    EXPECT_FALSE(lumeko::server::FileContainer().writable());
}

TEST(HostInterfaceLocale, InitLocaleKeepsThePointDecimal) {
    HostInterface::initLocale();
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", 1.5);
    EXPECT_STREQ(text, "1.5");
}
