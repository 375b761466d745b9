// Host interface stand-in: files and folders, checksums, and zip files that
// come out the same for the same contents and unpack to what went in.
#include "lumeko/server/HostInterface.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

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
    for (const auto& [target, reason] : {std::pair<std::string, std::string>{path("folder"), "Is a directory"},
                                         {path("no/such/dir/f"), "No such file or directory"}}) {
        try {
            HostInterface::writeAll(target, std::string("x"));
            ADD_FAILURE() << target << " was written";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "writeAll: cannot write " + target + ": " + reason);
        }
    }
    EXPECT_TRUE(HostInterface::isDirectory(path("folder")));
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
