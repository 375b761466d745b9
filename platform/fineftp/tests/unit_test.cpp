// Path joining and confinement, listing lines and the rights bit set.
#include <gtest/gtest.h>

#include <fstream>

#include <fineftp/permissions.h>

#include "listing.h"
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
    for (const auto& c : cases)
        EXPECT_EQ(joinVirtual(c.cwd, c.arg), c.want) << c.cwd << " + " << c.arg;
}

TEST(IsInside, ComparesWholeComponents) {
    EXPECT_TRUE(isInside("/srv/ftp", "/srv/ftp"));
    EXPECT_TRUE(isInside("/srv/ftp", "/srv/ftp/a/b"));
    EXPECT_FALSE(isInside("/srv/ftp", "/srv/ftp2/a"));
    EXPECT_FALSE(isInside("/srv/ftp", "/srv"));
    EXPECT_FALSE(isInside("/srv/ftp", "/etc/passwd"));
}

class ResolveLocal : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ftpunit-XXXXXX";
        base = ::mkdtemp(tmpl);
        root = base / "root";
        fs::create_directories(root / "dir");
        fs::create_directories(base / "out");
        std::ofstream(root / "file") << "x";
        std::ofstream(base / "out" / "secret") << "s";
        fs::create_symlink("file", root / "in-link");
        fs::create_directory_symlink(base / "out", root / "out-dir");
        fs::create_symlink(base / "out" / "secret", root / "out-file");
        fs::create_symlink(base / "out" / "none", root / "dangling");
        fs::create_directory_symlink("..", root / "dir" / "loop");
    }
    void TearDown() override { fs::remove_all(base); }
    fs::path base, root;
};

TEST_F(ResolveLocal, KeepsEveryPathInsideTheRoot) {
    const fs::path croot = fs::canonical(root);
    struct Case {
        const char* virt;
        Follow follow;
        bool found;
        bool exists;
        const char* local;  // relative to the root
    };
    const Case cases[] = {
        {"/", Follow::Yes, true, true, ""},
        {"/file", Follow::Yes, true, true, "file"},
        {"/in-link", Follow::Yes, true, true, "file"},
        {"/in-link", Follow::No, true, true, "in-link"},
        {"/new", Follow::Yes, true, false, "new"},
        {"/dir/loop/file", Follow::Yes, true, true, "file"},
        {"/out-dir", Follow::Yes, false, false, nullptr},
        {"/out-dir/secret", Follow::Yes, false, false, nullptr},
        {"/out-dir/new", Follow::Yes, false, false, nullptr},
        {"/out-file", Follow::Yes, false, false, nullptr},
        {"/out-file", Follow::No, true, true, "out-file"},
        {"/dangling", Follow::Yes, false, false, nullptr},
        {"/missing/new", Follow::Yes, false, false, nullptr},
    };
    for (const auto& c : cases) {
        const auto r = resolveLocal(root.string(), c.virt, c.follow);
        ASSERT_EQ(r.has_value(), c.found) << c.virt;
        if (!r)
            continue;
        EXPECT_EQ(r->exists, c.exists) << c.virt;
        EXPECT_EQ(r->root, croot);
        EXPECT_EQ(r->path, std::string(c.local).empty() ? croot : croot / c.local) << c.virt;
    }
    EXPECT_FALSE(resolveLocal((base / "missing").string(), "/", Follow::Yes));
    EXPECT_FALSE(resolveLocal((root / "file").string(), "/", Follow::Yes));
}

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
