// Path joining, opening inside the account's folder (also while racing a swapper), listing lines and
// the rights bit set.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>

#include <fineftp/permissions.h>
#include <lumeko/testing/swap_race.h>

#include "listing.h"
#include "local_folder.h"
#include "virtual_path.h"

namespace fs = std::filesystem;
using namespace fineftp::detail;

namespace {

TEST(JoinVirtual, NormalisesAndStopsAtTheRoot) {
    struct Case {
        const char* cwd;
        const char* arg;
        const char* want;
    };
    // An absolute argument replaces cwd, and ".." never climbs above "/". Empty and "." parts and
    // trailing slashes drop, "..." is an ordinary name, and a backslash is no separator. For
    // example, "/" plus "../../etc/passwd" gives "/etc/passwd", because both ".." stop at the
    // root.
    const Case cases[] = {
        {"/", "", "/"},
        {"/", "a", "/a"},
        {"/a", "b/c", "/a/b/c"},
        {"/a", "/b", "/b"},
        {"/a/b", "..", "/a"},
        {"/a", "../..", "/"},
        {"/", "../../etc/passwd", "/etc/passwd"},
        {"/a", "/../../x", "/x"},
        {"/a", "./b/./c/", "/a/b/c"},
        {"/a", "b//c", "/a/b/c"},
        {"/a", "...", "/a/..."},
        {"/", "..\\..\\x", "/..\\..\\x"},
    };
    // The message names the failing pair, since all cases run in one test.
    for (const auto& c : cases)
        EXPECT_EQ(joinVirtual(c.cwd, c.arg), c.want) << c.cwd << " + " << c.arg;
}

class LocalFolderTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // The choice is a process-wide switch, so TearDown sets it back to openat2 for the tests
        // that follow.
        setUseOpenat2(GetParam());
        char tmpl[] = "/tmp/ftpunit-XXXXXX";
        base = ::mkdtemp(tmpl);
        root = base / "root";
        fs::create_directories(root / "dir");
        fs::create_directories(base / "out");
        std::ofstream(root / "file") << "x";
        std::ofstream(root / "dir" / "inner") << "i";
        std::ofstream(base / "out" / "secret") << "s";
        fs::create_symlink("file", root / "in-link");
        // canonical resolves any links along the temp path, so this absolute link points at the
        // real path of root/file.
        fs::create_symlink(fs::canonical(root) / "file", root / "abs-in-link");
        fs::create_symlink("../file", root / "dir" / "up-link");
        // loop points back at root, so /dir/loop/file is root/file and /dir/loop is root itself.
        fs::create_directory_symlink("..", root / "dir" / "loop");
        fs::create_directory_symlink("dir", root / "dir-link");
        fs::create_directory_symlink(base / "out", root / "out-dir");
        fs::create_symlink(base / "out" / "secret", root / "out-file");
        // Both of these are relative links that climb out of root; the deep one first goes down
        // through dir.
        fs::create_symlink("../out/secret", root / "rel-out");
        fs::create_symlink("dir/../../out/secret", root / "rel-out-deep");
        // The target lies outside root and does not exist; the case expects EXDEV rather than
        // ENOENT.
        fs::create_symlink(base / "out" / "none", root / "dangling");
        fs::create_symlink("self-loop", root / "self-loop");
    }
    void TearDown() override {
        setUseOpenat2(true);
        fs::remove_all(base);
    }
    fs::path base, root;
};

// What an FTP path opens to: the entry's path relative to the root when it is one inside, else the
// error. Both ways of opening (openat2, and the walk of kernels without it) answer alike.
TEST_P(LocalFolderTest, OpensOnlyWhatLiesInsideTheFolder) {
    const auto folder = LocalFolder::open(root.string());
    ASSERT_TRUE(folder);
    struct Case {
        const char* virt;
        int flags;
        const char* inside;  // nullptr: an error is expected
        int error;
    };
    // The case of in-link with O_PATH expects the file itself, so the last link is followed even
    // with O_PATH. The case with O_PATH | O_DIRECTORY therefore gives ENOTDIR.
    const Case cases[] = {
        {"/", O_PATH | O_DIRECTORY, "", 0},
        {"/file", O_RDONLY, "file", 0},
        {"/dir/inner", O_RDONLY, "dir/inner", 0},
        {"/dir", O_RDONLY | O_DIRECTORY, "dir", 0},
        {"/in-link", O_RDONLY, "file", 0},
        {"/in-link", O_PATH, "file", 0},
        {"/abs-in-link", O_RDONLY, "file", 0},
        {"/dir/up-link", O_RDONLY, "file", 0},
        {"/dir/loop/file", O_RDONLY, "file", 0},
        {"/dir/loop", O_PATH | O_DIRECTORY, "", 0},
        {"/dir-link/inner", O_RDONLY, "dir/inner", 0},
        {"/dir-link", O_RDONLY | O_DIRECTORY, "dir", 0},
        {"/out-dir", O_PATH | O_DIRECTORY, nullptr, EXDEV},
        {"/out-dir/secret", O_RDONLY, nullptr, EXDEV},
        {"/out-file", O_RDONLY, nullptr, EXDEV},
        {"/out-file", O_PATH, nullptr, EXDEV},
        {"/rel-out", O_RDONLY, nullptr, EXDEV},
        {"/rel-out-deep", O_RDONLY, nullptr, EXDEV},
        {"/dangling", O_RDONLY, nullptr, EXDEV},
        {"/self-loop", O_RDONLY, nullptr, ELOOP},
        {"/missing", O_RDONLY, nullptr, ENOENT},
        {"/missing/x", O_PATH, nullptr, ENOENT},
        {"/file/x", O_RDONLY, nullptr, ENOTDIR},
        {"/file", O_RDONLY | O_DIRECTORY, nullptr, ENOTDIR},
        {"/in-link", O_PATH | O_DIRECTORY, nullptr, ENOTDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.virt);
        int error = 0;
        const FileHandle fd = folder->openEntry(c.virt, c.flags, error);
        if (!c.inside) {
            EXPECT_FALSE(fd.valid());
            EXPECT_EQ(error, c.error) << std::strerror(error);
            continue;
        }
        // Equal inode and device prove that the handle is the same entry as root/inside.
        ASSERT_TRUE(fd.valid()) << std::strerror(error);
        struct ::stat got {}, want {};
        ASSERT_EQ(::fstat(fd.get(), &got), 0);
        // stat follows links, so the expected inode is that of the link's target.
        ASSERT_EQ(::stat((root / c.inside).c_str(), &want), 0);
        EXPECT_EQ(got.st_ino, want.st_ino);
        EXPECT_EQ(got.st_dev, want.st_dev);
    }
    // A missing path, a regular file and an empty string cannot serve as a folder.
    EXPECT_FALSE(LocalFolder::open((base / "missing").string()));
    EXPECT_FALSE(LocalFolder::open((root / "file").string()));
    EXPECT_FALSE(LocalFolder::open(""));
}

// A folder swapped for a link to the outside in a loop: whenever an open meets it, it either gets
// the inside file or is refused, never the outside one.
TEST_P(LocalFolderTest, NeverOpensTheOutsideWhileAFolderIsSwappedForALink) {
    // Swapping swap and swap-link makes /swap/image name either root/swap/image ("inside") or
    // base/out/image ("OUTSIDE"), depending on the moment.
    fs::create_directories(root / "swap");
    std::ofstream(root / "swap" / "image") << "inside";
    std::ofstream(base / "out" / "image") << "OUTSIDE";
    fs::create_directory_symlink(base / "out", root / "swap-link");
    const auto folder = LocalFolder::open(root.string());
    ASSERT_TRUE(folder);
    long inside = 0, outside = 0, refused = 0;
    {
        lumeko::testing::Swapper swapper(root / "swap", root / "swap-link");
        ASSERT_TRUE(swapper.waitUntilSwapping());
        // Enough opens to meet the swaps many times, within about a second on a slow build.
        const lumeko::testing::RaceTime time(20000, std::chrono::seconds(1));
        for (long i = 0; time.goOn(i, refused); ++i) {
            int error = 0;
            const FileHandle fd = folder->openEntry("/swap/image", O_RDONLY, error);
            // The buffer is zeroed, and 16 bytes hold either content whole.
            char buf[16] = {};
            if (!fd.valid()) {
                ++refused;
                continue;
            }
            // Any read that does not give exactly "inside" counts as outside; this includes an
            // empty read or an error, because n <= 0 gives an empty string.
            const ssize_t n = ::read(fd.get(), buf, sizeof buf);
            (std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0) == "inside" ? inside : outside)++;
        }
    }
    // The counts are printed so that a run shows how often each outcome happened.
    std::printf("inside %ld, outside %ld, refused %ld\n", inside, outside, refused);
    EXPECT_EQ(outside, 0);
    EXPECT_GT(inside, 0);
    // A refusal shows that the opens did meet the swaps, so zero outside results mean something.
    EXPECT_GT(refused, 0);
}

// The instances are named Openat2 and Walk, after the way of opening.
INSTANTIATE_TEST_SUITE_P(Ways, LocalFolderTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Openat2" : "Walk"; });

// An entry an hour old shows its hour and minute, and one 400 days old shows its year instead. The
// owner and group are always "ftp", the name is kept as it is (spaces included), and each line
// ends in CRLF.
TEST(ListLine, LooksLikeLs) {
    struct ::stat st {};
    st.st_mode = S_IFREG | 0644;
    st.st_nlink = 1;
    st.st_size = 1234;
    st.st_mtime = 1765584000;  // 2025-12-13 00:00:00 UTC
    EXPECT_EQ(listLine(st, "a b.txt", false, 1765584000 + 3600),
              "-rw-r--r--   1 ftp      ftp              1234 Dec 13 00:00 a b.txt\r\n");
    EXPECT_EQ(listLine(st, "old", false, 1765584000 + 400 * 24 * 3600),
              "-rw-r--r--   1 ftp      ftp              1234 Dec 13  2025 old\r\n");
    st.st_mode = S_IFDIR | 0755;
    st.st_nlink = 3;
    EXPECT_EQ(listLine(st, "d", false, 1765584000).substr(0, 14), "drwxr-xr-x   3");
    st.st_mode = S_IFLNK | 0777;
    EXPECT_EQ(listLine(st, "l", true, 1765584000).substr(0, 10), "lrwxrwxrwx");
    EXPECT_EQ(mdtmTime(1765584000), "20251213000000");
}

// The two operators combine and intersect the bits: FileRead |= DirList gives ReadOnly, and bits
// that ReadOnly lacks intersect to None.
TEST(Permission, BitsAsTheAccountUsesThem) {
    using fineftp::Permission;
    EXPECT_EQ(static_cast<Permission>(33), Permission::ReadOnly);
    EXPECT_EQ(Permission::ReadOnly & Permission::FileWrite, Permission::None);
    Permission p = Permission::FileRead;
    p |= Permission::DirList;
    EXPECT_EQ(p, Permission::ReadOnly);
    EXPECT_EQ(static_cast<int>(Permission::All), 0x1FF);
}

}  // namespace
