// The cached speaker-database loader, run in a fresh working folder: the cache is
// read while its checksums match, otherwise the database file is unpacked, read
// as JSON and the cache written anew; a damaged cache is rebuilt, a damaged
// database file is a clear error. Callers at once each get the database, and a huge
// entry is unpacked without holding it in memory.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include "ServiceUtils.h"
#include "lumeko/common/speakerdb/JsonSpeakerDatabase.h"
#include "lumeko/server/HostInterface.h"
#include "test_main_env.h"

namespace {

// The registration sits in a namespace-scope constant so that it runs during static
// initialisation, before any test; the pointer itself is never read.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new hollin_test::QtEnvironment);

namespace fs = std::filesystem;
using lumeko::common::speakerdb::JsonSpeakerDatabase;
using lumeko::server::HostInterface;
using lumeko::services::loadCachedSpeakerDatabase;
using Entries = std::vector<std::pair<std::string, std::string>>;

// A relative path, so after SetUp changes the working folder each database file is created inside
// that test's own temporary folder.
const std::string kProduction = "fixtures/lumekocommon-speakerdb/production/";
// kFirst and kSecond differ in every field, so a comparison with either one shows which source a
// load actually read.
const std::string kFirst = R"({"speakers":[{"name":"XS 12","gain":-3.5,"fir":[0.25,0.5]}],"version":1})";
const std::string kSecond = R"({"speakers":[{"name":"XS 15","gain":-1.0}],"version":2})";
// "sets/main" puts a slash in the name, so the unpacked folder and the cache files land in a
// subfolder "sets" rather than beside "fixtures".
const std::vector<std::string> kNames = {"main", "sets/main"};

// Documents are compared as parsed JSON, so formatting differences between the written text and
// what the loader returns do not matter.
nlohmann::json parsed(const std::string& text) { return nlohmann::json::parse(text); }

// The expected cache bytes, built through the same database type, so a cache can be checked byte
// for byte and a valid cache of another text can be forged.
std::vector<std::uint8_t> flatbuffer(const std::string& text) {
    JsonSpeakerDatabase db;
    db.fromJson(text);
    return db.toFlatbufferData();
}

class CacheLoaderTest : public ::testing::Test {
protected:
    // The loader resolves every path against the working folder, so each test runs in a fresh
    // temporary folder; clearing the log makes logged() see only this test's messages.
    void SetUp() override {
        previous_ = fs::current_path();
        dir_ = HostInterface::createTemporaryDirectory();
        fs::current_path(dir_);
        hollin_test::clearLog();
    }
    // The old working folder is restored before the temporary one is removed, so the removed
    // folder is never the current one.
    void TearDown() override {
        fs::current_path(previous_);
        HostInterface::remove(dir_);
    }

    // The production database file of `name`, a zip holding the entries.
    static void writeDatabase(const std::string& name, const Entries& entries) {
        // The entries are staged in a scratch folder that is zipped and then removed; it is
        // removed first as well, so files left by an earlier call never end up in the archive.
        const std::string source = "zip-source";
        HostInterface::remove(source);
        HostInterface::mkdir_p(source);
        for (const auto& [entry, text] : entries) {
            // Creates parent folders for nested entries such as "notes/readme.txt" before writing
            // them.
            HostInterface::mkdir_p(fs::path(source + "/" + entry).parent_path().string());
            HostInterface::writeAll(source + "/" + entry, text);
        }
        // The production folder, and "sets" below it for a nested name, may not exist yet.
        HostInterface::mkdir_p(fs::path(databaseFile(name)).parent_path().string());
        HostInterface::zip(source, databaseFile(name), true, 2460000.5);
        HostInterface::remove(source);
    }
    static std::string databaseFile(const std::string& name) { return kProduction + name + ".sdb"; }

    // The cache holds the text's FlatBuffers form and checksums that match it and the database file.
    static void expectCacheOf(const std::string& name, const std::string& text) {
        EXPECT_EQ(HostInterface::readAll(name + ".bfbs"), flatbuffer(text));
        const std::string sums = HostInterface::readAllAsString(name + ".bfbs.checksum");
        // The checksum file is the database file's checksum directly followed by the cache's, in
        // that order; together they take 64 characters.
        EXPECT_EQ(sums, HostInterface::checkSumFile(databaseFile(name)) + HostInterface::checkSumFile(name + ".bfbs"));
        EXPECT_EQ(sums.size(), 64u);
    }

    fs::path previous_;
    std::string dir_;
};

}  // namespace

// The production folder exists but holds no database file; the listing checks that no cache,
// checksum or unpacked folder appeared at the top level.
TEST_F(CacheLoaderTest, MissingDatabaseGivesAnEmptyDatabaseAndWritesNothing) {
    HostInterface::mkdir_p(kProduction);
    for (const auto& name : kNames) {
        EXPECT_TRUE(loadCachedSpeakerDatabase(name).empty()) << name;
        EXPECT_EQ(HostInterface::ls(".", false), std::vector<std::string>{"fixtures"}) << name;
    }
}

TEST_F(CacheLoaderTest, MissingCacheUnpacksTheDatabaseAndWritesTheCache) {
    for (const auto& name : kNames) {
        // The extra entry checks that the whole archive is unpacked, not only database.json.
        writeDatabase(name, {{"database.json", kFirst}, {"notes/readme.txt", "about"}});
        const JsonSpeakerDatabase db = loadCachedSpeakerDatabase(name);
        EXPECT_EQ(db.document(), parsed(kFirst)) << name;
        EXPECT_EQ(HostInterface::readAllAsString(name + "/database.json"), kFirst) << name;
        EXPECT_EQ(HostInterface::readAllAsString(name + "/notes/readme.txt"), "about") << name;
        expectCacheOf(name, kFirst);
    }
    // A normal first load logs nothing about the cache.
    EXPECT_FALSE(hollin_test::logged("Speaker database cache"));
}

TEST_F(CacheLoaderTest, ValidCacheIsReadInsteadOfTheJson) {
    for (const auto& name : kNames) {
        writeDatabase(name, {{"database.json", kFirst}});
        // This first load writes the cache that the rest of the loop relies on.
        loadCachedSpeakerDatabase(name);

        // Without the unpacked JSON the cache alone gives the database, and nothing is unpacked.
        HostInterface::remove(name);
        EXPECT_EQ(loadCachedSpeakerDatabase(name).document(), parsed(kFirst)) << name;
        EXPECT_FALSE(HostInterface::exists(name)) << name;

        // A cache whose checksums match is believed, whatever the JSON says.
        HostInterface::writeAll(name + ".bfbs", flatbuffer(kSecond));
        HostInterface::writeAll(name + ".bfbs.checksum",
                                HostInterface::checkSumFile(databaseFile(name)) + HostInterface::checkSumFile(name + ".bfbs"));
        EXPECT_EQ(loadCachedSpeakerDatabase(name).document(), parsed(kSecond)) << name;
        EXPECT_FALSE(HostInterface::exists(name)) << name;
    }
    EXPECT_FALSE(hollin_test::logged("Speaker database cache"));
}

TEST_F(CacheLoaderTest, StaleOrMissingCacheReadsTheJsonAndRewritesTheCache) {
    using Change = void (*)(const std::string& name);
    // Each case is a name, a change applied after a good first load, and the text the next load
    // must return.
    const std::vector<std::tuple<std::string, Change, std::string>> cases = {
        // The stale unpacked JSON of the earlier database must not be read.
        {"database replaced", [](const std::string& name) { writeDatabase(name, {{"database.json", kSecond}}); },
         kSecond},
        {"cache replaced", [](const std::string& name) { HostInterface::writeAll(name + ".bfbs", flatbuffer(kSecond)); },
         kFirst},
        {"checksum changed",
         [](const std::string& name) { HostInterface::writeAll(name + ".bfbs.checksum", std::string(64, '0')); }, kFirst},
        {"checksum of the database only",
         [](const std::string& name) {
             // A checksum file that holds only the database's part must not pass as matching.
             HostInterface::writeAll(name + ".bfbs.checksum", HostInterface::checkSumFile(databaseFile(name)));
         },
         kFirst},
        {"checksum file missing", [](const std::string& name) { HostInterface::remove(name + ".bfbs.checksum"); },
         kFirst},
        {"cache missing", [](const std::string& name) { HostInterface::remove(name + ".bfbs"); }, kFirst},
        {"unpacked folder and cache missing",
         [](const std::string& name) {
             HostInterface::remove(name);
             HostInterface::remove(name + ".bfbs");
         },
         kFirst},
    };
    for (const auto& [what, change, expected] : cases) {
        SCOPED_TRACE(what);
        // Both leftovers are removed for each case so that one case's state cannot carry over into
        // the next.
        HostInterface::remove("main");
        HostInterface::remove("main.bfbs");
        writeDatabase("main", {{"database.json", kFirst}});
        loadCachedSpeakerDatabase("main");
        change("main");

        EXPECT_EQ(loadCachedSpeakerDatabase("main").document(), parsed(expected));
        expectCacheOf("main", expected);
        // The rewritten cache serves the next load on its own.
        HostInterface::remove("main");
        EXPECT_EQ(loadCachedSpeakerDatabase("main").document(), parsed(expected));
        EXPECT_FALSE(HostInterface::exists("main"));
    }
}

// Here the checksums match the damaged bytes, so the loader itself must find that the content is
// not a usable FlatBuffers database, log that, and rebuild from the JSON.
TEST_F(CacheLoaderTest, DamagedCacheWithMatchingChecksumsFallsBackToTheJson) {
    const std::vector<std::uint8_t> good = flatbuffer(kFirst);
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases = {
        {"text", {'n', 'o', 't', ' ', 'a', ' ', 'c', 'a', 'c', 'h', 'e'}},
        {"cut short", std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2))},
        {"empty", {}},
    };
    writeDatabase("main", {{"database.json", kFirst}});
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        // The log is cleared for each case, so the logged() check below reflects this case only.
        hollin_test::clearLog();
        HostInterface::writeAll("main.bfbs", bytes);
        HostInterface::writeAll("main.bfbs.checksum",
                                HostInterface::checkSumFile(databaseFile("main")) + HostInterface::checkSumFile("main.bfbs"));
        EXPECT_EQ(loadCachedSpeakerDatabase("main").document(), parsed(kFirst));
        EXPECT_TRUE(hollin_test::logged("Speaker database cache not used:"));
        expectCacheOf("main", kFirst);
    }
}

TEST_F(CacheLoaderTest, DamagedDatabaseFileIsAClearErrorAndWritesNoCache) {
    const std::vector<std::pair<std::string, Entries>> zips = {
        {"no database.json", {{"other.json", kFirst}}},
        {"database.json not JSON", {{"database.json", "{\"speakers\": ["}}},
    };
    for (const auto& [what, entries] : zips) {
        SCOPED_TRACE(what);
        writeDatabase("main", entries);
        // An earlier unpacked text is not taken for the database's.
        HostInterface::mkdir_p("main");
        HostInterface::writeAll("main/database.json", kFirst);
        EXPECT_THROW(loadCachedSpeakerDatabase("main"), std::runtime_error);
        EXPECT_FALSE(HostInterface::exists("main.bfbs"));
        EXPECT_FALSE(HostInterface::exists("main.bfbs.checksum"));
    }
    // Plain JSON text written as the .sdb file, so it cannot be opened as a zip archive.
    HostInterface::writeAll(databaseFile("main"), kFirst);  // not a zip
    EXPECT_THROW(loadCachedSpeakerDatabase("main"), std::runtime_error);
    EXPECT_FALSE(HostInterface::exists("main.bfbs"));
}

TEST_F(CacheLoaderTest, CacheThatCannotBeWrittenStillGivesTheDatabase) {
    writeDatabase("main", {{"database.json", kFirst}});
    // A folder in the cache's place makes the write fail without relying on file permissions.
    HostInterface::mkdir_p("main.bfbs");  // in the cache's place, so writing it fails even as root
    EXPECT_EQ(loadCachedSpeakerDatabase("main").document(), parsed(kFirst));
    EXPECT_TRUE(hollin_test::logged("Speaker database cache not written:"));
    // When the cache cannot be written, no checksum file is written for it either.
    EXPECT_FALSE(HostInterface::exists("main.bfbs.checksum"));
}

// Threads that load at once each get the whole database: with a cache that cannot be written every
// call unpacks; with a stale cache the first calls race to rebuild it.
TEST_F(CacheLoaderTest, CallersAtOnceEachGetTheDatabase) {
    const std::vector<std::pair<std::string, void (*)()>> cases = {
        {"cache cannot be written", [] { HostInterface::mkdir_p("main.bfbs"); }},
        {"stale cache", [] {
             HostInterface::writeAll("main.bfbs", flatbuffer(kSecond));
             HostInterface::writeAll("main.bfbs.checksum", std::string(64, '0'));
         }},
    };
    // The 200000-byte entry makes each unpack take long enough for the threads' calls to overlap.
    writeDatabase("main", {{"database.json", kFirst}, {"notes/readme.txt", std::string(200000, 'x')}});
    for (const auto& [what, prepare] : cases) {
        SCOPED_TRACE(what);
        HostInterface::remove("main");
        HostInterface::remove("main.bfbs");
        HostInterface::remove("main.bfbs.checksum");
        prepare();
        // Four threads make 20 calls each, so 80 good loads are expected; each thread writes only
        // its own slot in failures, so no lock is needed.
        std::atomic<int> good{0};
        std::atomic<bool> go{false};
        std::vector<std::string> failures(4);
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < failures.size(); ++t) {
            threads.emplace_back([&, t] {
                while (!go) std::this_thread::yield();
                for (int call = 0; call < 20; ++call) {
                    try {
                        if (loadCachedSpeakerDatabase("main").document() == parsed(kFirst)) ++good;
                        else failures[t] = "another database";
                    } catch (const std::exception& e) {
                        failures[t] = e.what();
                    }
                }
            });
        }
        go = true;
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(good, 80);
        for (const auto& failure : failures) EXPECT_EQ(failure, "");
        // The unpacked folder is whole and no private folder or file is left beside it.
        EXPECT_EQ(HostInterface::readAllAsString("main/database.json"), kFirst);
        EXPECT_EQ(HostInterface::readAllAsString("main/notes/readme.txt"), std::string(200000, 'x'));
        // Checks for entries whose names start with ".main." or contain ".part-" anywhere in the
        // tree, so no scratch file may remain after the threads finish.
        for (const auto& left : HostInterface::ls(".", true)) {
            const std::string entry = fs::path(left).filename().string();
            EXPECT_TRUE(entry.rfind(".main.", 0) != 0 && entry.find(".part-") == std::string::npos) << entry;
        }
        // Only the stale case can end with a cache, because in the other case a folder occupies
        // the cache's path.
        if (what == "stale cache") expectCacheOf("main", kFirst);
    }
}

// A database file of a few hundred kilobytes whose one entry unpacks to hundreds of megabytes is
// unpacked in chunks: the loading process's peak memory stays far below the entry's size.
TEST_F(CacheLoaderTest, HugeEntryIsUnpackedWithFlatMemory) {
    // 384 << 20 is 402,653,184 bytes, or 384 MiB.
    constexpr std::uintmax_t kEntryBytes = 384u << 20;
    // Far below the entry's size; AddressSanitizer's own memory raises the floor (about 110 MiB).
#if defined(__SANITIZE_ADDRESS__)
    constexpr long kPeakLimitMb = 300;
#else
    constexpr long kPeakLimitMb = 200;
#endif
    HostInterface::mkdir_p(kProduction);
    HostInterface::writeAll("database.json", kFirst);
    { std::ofstream("padding.bin"); }
    // Extending the empty file leaves a run of zeros that the filesystem need not store, and that
    // compresses to very little in the archive.
    fs::resize_file("padding.bin", kEntryBytes);  // sparse: zeros that take no disk space here
    int error = 0;
    // The archive is built with libzip directly, so that the padding is read from disk while the
    // archive is written instead of being held in memory first.
    zip_t* archive = zip_open(databaseFile("big").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    // libzip reads file sources when the archive is closed, so padding.bin is removed only after
    // zip_close.
    for (const char* entry : {"database.json", "padding.bin"}) {
        zip_source_t* source = zip_source_file(archive, entry, 0, -1);
        ASSERT_NE(source, nullptr);
        ASSERT_GE(zip_file_add(archive, entry, source, ZIP_FL_ENC_UTF_8), 0);
    }
    ASSERT_EQ(zip_close(archive), 0);
    HostInterface::remove("padding.bin");
    // The archive must stay under 8 MiB, which shows the entry really compresses to a small file.
    ASSERT_LT(fs::file_size(databaseFile("big")), std::uintmax_t{8} << 20);

    // The load runs in a forked child, so that wait4 reports the peak memory of that load alone
    // and not of the whole test process.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Exit codes: 0 for the expected document, 1 for another document, 2 for an exception; 3
        // remains only if neither branch ran.
        int code = 3;
        try {
            code = loadCachedSpeakerDatabase("big").document() == parsed(kFirst) ? 0 : 1;
        } catch (...) {
            code = 2;
        }
        ::_exit(code);
    }
    int status = 0;
    rusage usage{};
    pid_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    // The child is polled without blocking until it ends or three minutes pass; once it ends,
    // wait4 fills usage with its resource figures.
    while ((done = ::wait4(pid, &status, WNOHANG, &usage)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A child that is still running is killed and reaped before the test fails, so no process is
    // left behind.
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::wait4(pid, &status, 0, &usage);
        FAIL() << "the load did not end within three minutes";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The entry was unpacked to its full size, so the memory figure below covers a complete
    // unpack.
    EXPECT_EQ(fs::file_size("big/padding.bin"), kEntryBytes);
    // On Linux ru_maxrss is given in KiB, so dividing by 1024 yields MiB.
    std::printf("peak resident memory of the loading process: %ld MiB\n", usage.ru_maxrss / 1024);
    EXPECT_LT(usage.ru_maxrss / 1024, kPeakLimitMb) << "peak resident memory in MiB";
}
