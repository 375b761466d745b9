// The database file: a zip other tools read, written so that a failed save keeps the old file.
#include "lumeko/common/speakerdb/Utils.h"

#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include "TempDir.h"

using lumeko::common::speakerdb::EncryptionKey;
using lumeko::common::speakerdb::Utils;
using Bytes = std::vector<std::uint8_t>;

namespace {

class SdbFileTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = makeTestFolder("sdb-file"); }
    void TearDown() override
    {
        std::filesystem::permissions(dir_ / "locked", std::filesystem::perms(0755), std::filesystem::perm_options::replace,
                                     ignored_);
        std::filesystem::remove_all(dir_);
    }
    std::string read(const std::filesystem::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Names of the folder's entries.
    std::vector<std::string> entries(const std::filesystem::path& folder)
    {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(folder))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Runs f in a child process and returns its exit status (f's result: 0 true, 1 false).
    int inChild(const std::function<bool()>& f)
    {
        const pid_t pid = ::fork();
        if (pid == 0)
            ::_exit(f() ? 0 : 1);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    }
    std::filesystem::path dir_;
    std::error_code ignored_;
};

const Bytes payload{0x4c, 0x53, 0x44, 0x42, 0x01, 0x00, 0xff, 0x10};

}  // namespace

TEST_F(SdbFileTest, SavesAZipThatOtherToolsRead)
{
    const auto path = dir_ / "speakers.sdb";
    ASSERT_TRUE(Utils::saveSdb(path.string(), "database.enc", payload));
    const auto back = Utils::loadSdb(path.string(), "database.enc");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, payload);
    EXPECT_FALSE(Utils::loadSdb(path.string(), "database.json"));
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"speakers.sdb"});  // no temporary file left

    // Python's zipfile as an outside reader: one entry, the exact bytes.
    const std::string cmd = "/usr/bin/python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                            "assert z.namelist() == ['database.enc'], z.namelist(); "
                            "assert z.read('database.enc') == bytes([0x4c,0x53,0x44,0x42,1,0,0xff,0x10]); "
                            "assert z.testzip() is None\" '" +
                            path.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST_F(SdbFileTest, EncryptedDatabaseRoundTripThroughTheFile)
{
    std::ofstream(dir_ / "k.key", std::ios::binary) << std::string(32, '\x42');
    ::setenv("LUMEKO_SPEAKERDB_KEY_FILE", (dir_ / "k.key").c_str(), 1);
    const std::string db = R"({"speakers": []})";
    const auto path = (dir_ / "db.sdb").string();
    ASSERT_TRUE(Utils::saveSdb(path, "database.enc", Utils::encryptDatabase(db, EncryptionKey::Default)));
    const auto stored = Utils::loadSdb(path, "database.enc");
    ASSERT_TRUE(stored);
    EXPECT_EQ(Utils::decryptDatabase(*stored, EncryptionKey::Default), db);
    ::unsetenv("LUMEKO_SPEAKERDB_KEY_FILE");
}

TEST_F(SdbFileTest, ReplacesAnExistingFileAndKeepsItsPermissions)
{
    const auto path = dir_ / "db.sdb";
    std::ofstream(path) << "old";
    std::filesystem::permissions(path, std::filesystem::perms(0640), std::filesystem::perm_options::replace);
    ASSERT_TRUE(Utils::saveSdb(path.string(), "database.enc", payload));
    EXPECT_EQ(*Utils::loadSdb(path.string(), "database.enc"), payload);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A replaced file keeps its owner and group: one of another group, and one in a folder with the
// set-group-id bit (where a new file takes the folder's group). Where the saving user may not
// give the old group (one the user is not in), its permissions go to no other group: the file's
// group and all others get only what the old file gave its group and all others alike.
TEST_F(SdbFileTest, ReplacedFileKeepsItsOwnerAndGroup)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to give the files another group and to save as another user";
    const gid_t mine = ::getegid(), theirs = 4242, folders = 4243;
    const uid_t nobody = 65534;
    ASSERT_NE(mine, theirs);
    ASSERT_NE(mine, folders);
    std::filesystem::create_directories(dir_ / "shared");
    ASSERT_EQ(::chown((dir_ / "shared").c_str(), 0, folders), 0);
    ASSERT_EQ(::chmod((dir_ / "shared").c_str(), 02775), 0);
    std::filesystem::create_directories(dir_ / "users");
    ASSERT_EQ(::chown((dir_ / "users").c_str(), nobody, nobody), 0);
    const struct {
        const char* name;
        const char* folder;
        uid_t owner;
        gid_t group;
        mode_t before;
        bool asUser;  // saved by nobody, in no group but its own
        gid_t wantGroup;
        mode_t after;
    } cases[] = {
        {"another group", "", 0, theirs, 0640, false, theirs, 0640},
        {"own group in a set-group-id folder", "shared", 0, mine, 0640, false, mine, 0640},
        {"a group the user is not in", "users", nobody, theirs, 0640, true, nobody, 0600},
        {"a group the user is not in, all may read", "users", nobody, theirs, 0644, true, nobody, 0644},
    };
    for (const auto& c : cases) {
        const auto path = dir_ / c.folder / "db.sdb";
        std::ofstream(path) << "old";
        ASSERT_EQ(::chown(path.c_str(), c.owner, c.group), 0) << c.name;
        ASSERT_EQ(::chmod(path.c_str(), c.before), 0) << c.name;
        const int status = inChild([&] {
            // Saved as the user: no groups, then the group, then the user.
            if (c.asUser && (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0))
                return false;
            return Utils::saveSdb(path.string(), "database.enc", payload);
        });
        EXPECT_EQ(status, 0) << c.name;
        EXPECT_EQ(*Utils::loadSdb(path.string(), "database.enc"), payload) << c.name;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.owner) << c.name;
        EXPECT_EQ(st.st_gid, c.wantGroup) << c.name;
        EXPECT_EQ(st.st_mode & 07777, c.after) << c.name << ": " << std::oct << (st.st_mode & 07777);
        std::filesystem::remove(path);
    }
}

// A link stays a link: the save writes the file it leads to, and a set-user-ID file's new
// content does not keep that bit.
TEST_F(SdbFileTest, SavesThroughLinksWithoutSetIdBits)
{
    std::filesystem::create_directories(dir_ / "sub");
    struct Case {
        const char* name;
        std::filesystem::path link;
        std::filesystem::path target;
        std::vector<std::filesystem::path> leadsTo;  // the link's own target text, then further links
    } cases[] = {
        {"absolute", dir_ / "abs.sdb", dir_ / "t1.sdb", {dir_ / "t1.sdb"}},
        {"relative, in another folder", dir_ / "sub" / "rel.sdb", dir_ / "t2.sdb", {"../t2.sdb"}},
        {"a chain of two", dir_ / "first.sdb", dir_ / "t3.sdb", {"second.sdb", "t3.sdb"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(c.target) << "old";
        ASSERT_EQ(::chmod(c.target.c_str(), 04755), 0);
        std::filesystem::path at = c.link;
        for (const auto& next : c.leadsTo) {
            std::filesystem::create_symlink(next, at);
            at = next.is_absolute() ? next : at.parent_path() / next;
        }
        ASSERT_TRUE(Utils::saveSdb(c.link.string(), "database.enc", payload));
        ASSERT_TRUE(std::filesystem::is_symlink(c.link));
        EXPECT_EQ(std::filesystem::read_symlink(c.link), c.leadsTo.front());
        EXPECT_EQ(*Utils::loadSdb(c.target.string(), "database.enc"), payload);
        struct stat st {};
        ASSERT_EQ(::lstat(c.target.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
    // A link to nothing yet: the file is made where it leads. A loop of links saves nothing.
    std::filesystem::create_symlink("new.sdb", dir_ / "dangling.sdb");
    ASSERT_TRUE(Utils::saveSdb((dir_ / "dangling.sdb").string(), "database.enc", payload));
    EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "dangling.sdb"));
    EXPECT_EQ(*Utils::loadSdb((dir_ / "new.sdb").string(), "database.enc"), payload);
    std::filesystem::create_symlink("loop-b.sdb", dir_ / "loop-a.sdb");
    std::filesystem::create_symlink("loop-a.sdb", dir_ / "loop-b.sdb");
    EXPECT_FALSE(Utils::saveSdb((dir_ / "loop-a.sdb").string(), "database.enc", payload));
    EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "loop-a.sdb"));
    // A chain saves where the system itself opens it (40 links), and beyond that nothing.
    for (const int length : {39, 40, 41}) {
        SCOPED_TRACE("a chain of " + std::to_string(length));
        const auto folder = dir_ / ("chain-" + std::to_string(length));
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "end.sdb") << "old";
        for (int i = 0; i < length; ++i)
            std::filesystem::create_symlink(i + 1 < length ? "link-" + std::to_string(i + 1) : "end.sdb",
                                            folder / ("link-" + std::to_string(i)));
        const int fd = ::open((folder / "link-0").c_str(), O_RDONLY | O_CLOEXEC);
        const bool systemOpens = fd >= 0;
        if (fd >= 0)
            ::close(fd);
        EXPECT_EQ(systemOpens, length <= 40);
        EXPECT_EQ(Utils::saveSdb((folder / "link-0").string(), "database.enc", payload), systemOpens);
        EXPECT_TRUE(std::filesystem::is_symlink(folder / "link-0"));
        if (systemOpens)
            EXPECT_EQ(Utils::loadSdb((folder / "end.sdb").string(), "database.enc").value_or(Bytes{}), payload);
        else
            EXPECT_EQ(read(folder / "end.sdb"), "old");
        EXPECT_EQ(entries(folder).size(), static_cast<std::size_t>(length) + 1);
    }
}

TEST_F(SdbFileTest, RefusedSavesReportFalse)
{
    EXPECT_FALSE(Utils::saveSdb((dir_ / "no-such-folder" / "db.sdb").string(), "database.enc", payload));
    EXPECT_FALSE(Utils::saveSdb((dir_ / "db.sdb").string(), "", payload));
    EXPECT_FALSE(Utils::saveSdb("", "database.enc", payload));
    std::filesystem::create_directories(dir_ / "a-folder");
    EXPECT_FALSE(Utils::saveSdb((dir_ / "a-folder").string(), "database.enc", payload));
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "a-folder"));
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"a-folder"});
}

TEST_F(SdbFileTest, UnwritableFolderLeavesTheOldFileIntact)
{
    const auto folder = dir_ / "locked";
    std::filesystem::create_directories(folder);
    const auto path = folder / "db.sdb";
    std::ofstream(path) << "old database";
    std::filesystem::permissions(folder, std::filesystem::perms(0555), std::filesystem::perm_options::replace);
    // Root writes anywhere: the child gives its rights up first.
    const int status = inChild([&] {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            return true;  // cannot drop rights: report "saved" so the test fails loudly
        return Utils::saveSdb(path.string(), "database.enc", payload);
    });
    EXPECT_EQ(status, 1) << "the save into a read-only folder did not fail";
    EXPECT_EQ(read(path), "old database");
    EXPECT_EQ(entries(folder), std::vector<std::string>{"db.sdb"});
}

TEST_F(SdbFileTest, WriteFailingHalfwayLeavesTheOldFileIntact)
{
    const auto path = dir_ / "db.sdb";
    std::ofstream(path) << "old database";
    const Bytes big(64 * 1024, 0xab);
    // A file-size limit makes the write fail part of the way through.
    const int status = inChild([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        return Utils::saveSdb(path.string(), "database.enc", big);
    });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(read(path), "old database");
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"db.sdb"});
}

TEST_F(SdbFileTest, DamagedContainerIsRefusedOnLoad)
{
    const auto path = dir_ / "db.sdb";
    ASSERT_TRUE(Utils::saveSdb(path.string(), "database.enc", payload));
    std::string bytes = read(path);
    {
        std::ofstream(dir_ / "cut.sdb", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
        std::ofstream(dir_ / "text.sdb", std::ios::binary) << "not a zip";
    }
    EXPECT_FALSE(Utils::loadSdb((dir_ / "cut.sdb").string(), "database.enc"));
    EXPECT_FALSE(Utils::loadSdb((dir_ / "text.sdb").string(), "database.enc"));
    EXPECT_FALSE(Utils::loadSdb((dir_ / "missing.sdb").string(), "database.enc"));
}
