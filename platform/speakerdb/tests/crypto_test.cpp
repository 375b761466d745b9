// Database encryption: round trip, fresh nonce, refusal of damaged data and of the wrong key, and
// where the key comes from.
#include "lumeko/common/speakerdb/Utils.h"

#include <fstream>
#include <sys/stat.h>

#include "TempDir.h"

using lumeko::common::speakerdb::EncryptionKey;
using lumeko::common::speakerdb::Utils;
using Bytes = std::vector<std::uint8_t>;

namespace {

class CryptoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The config home points into the test folder, so a key made on first use lands there and
        // not in the user's real configuration; the key-file setting is cleared so that a value
        // from the outer environment cannot choose the key.
        dir_ = makeTestFolder("sdb-crypto");
        ::unsetenv("LUMEKO_SPEAKERDB_KEY_FILE");
        ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    }
    // Both settings are cleared before the folder is removed, so later tests in the same process
    // do not point at files that are gone.
    void TearDown() override
    {
        ::unsetenv("LUMEKO_SPEAKERDB_KEY_FILE");
        ::unsetenv("XDG_CONFIG_HOME");
        std::filesystem::remove_all(dir_);
    }
    // Writes a key file and names it in the setting.
    void useKeyFile(const std::string& name, const std::string& content)
    {
        const auto path = dir_ / name;
        // The stream is a temporary, so the content is flushed and the file closed at the end of
        // this statement, before the setting names the file.
        std::ofstream(path, std::ios::binary) << content;
        ::setenv("LUMEKO_SPEAKERDB_KEY_FILE", path.c_str(), 1);
    }
    std::filesystem::path dir_;
};

// Encryption treats this text as bytes, escape included, and only has to give it back byte for
// byte.
const std::string database = R"({"speakers": [{"name": "Top \u00fc 12", "gain": -3.5}]})";

}  // namespace

TEST_F(CryptoTest, DecryptsBackAndUsesAFreshNonceEachTime)
{
    useKeyFile("raw.key", std::string(32, '\x5a'));
    const Bytes a = Utils::encryptDatabase(database, EncryptionKey::Default);
    const Bytes b = Utils::encryptDatabase(database, EncryptionKey::Default);
    // The same key and text still give different bytes, which shows that each call draws its own
    // nonce.
    EXPECT_NE(a, b);
    // The size is the text plus a 5-byte header, a 12-byte nonce and a 16-byte tag, so for this
    // text it is its length plus 33. The offsets flipped in DamagedDataIsRefused fall into these
    // parts.
    EXPECT_EQ(a.size(), database.size() + 5 + 12 + 16);
    EXPECT_EQ(std::string(a.begin(), a.end()).find("speakers"), std::string::npos);
    EXPECT_EQ(Utils::decryptDatabase(a, EncryptionKey::Default), database);
    EXPECT_EQ(Utils::decryptDatabase(b, EncryptionKey::Default), database);
    // Empty text still makes a full envelope and decrypts back to empty.
    EXPECT_EQ(Utils::decryptDatabase(Utils::encryptDatabase("", EncryptionKey::Default), EncryptionKey::Default), "");
}

TEST_F(CryptoTest, HexKeyFileIsTheSameKeyAsRawBytes)
{
    useKeyFile("raw.key", std::string(32, '\x5a'));
    const Bytes encrypted = Utils::encryptDatabase(database, EncryptionKey::Default);
    // The second file holds the same 32 key bytes as the first, written as 64 upper-case hex
    // digits with leading spaces and a trailing newline. Decrypting with it shows that the
    // whitespace is trimmed and the hex is read into the same key.
    std::string hex = "  ";
    for (int i = 0; i < 32; ++i)
        hex += "5A";
    useKeyFile("hex.key", hex + "\n");
    EXPECT_EQ(Utils::decryptDatabase(encrypted, EncryptionKey::Default), database);
}

TEST_F(CryptoTest, DamagedDataIsRefused)
{
    useKeyFile("raw.key", std::string(32, '\x11'));
    const Bytes good = Utils::encryptDatabase(database, EncryptionKey::Default);
    struct Case {
        const char* what;
        std::size_t index;
    };
    // One bit is flipped at an offset inside each part of the envelope. Every case must throw,
    // whether a header check or authentication catches it.
    const Case flips[] = {{"magic", 0}, {"version", 4}, {"nonce", 7}, {"text", 20}, {"tag", good.size() - 1}};
    for (const Case& c : flips) {
        Bytes bad = good;
        bad[c.index] ^= 0x01;
        EXPECT_THROW(Utils::decryptDatabase(bad, EncryptionKey::Default), std::runtime_error) << c.what;
    }
    // The envelope is cut to nothing, to a length inside the header and nonce, and to one byte
    // short of the end of the tag.
    for (std::size_t keep : {std::size_t{0}, std::size_t{10}, good.size() - 1}) {
        const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(keep));
        EXPECT_THROW(Utils::decryptDatabase(cut, EncryptionKey::Default), std::runtime_error) << keep;
    }
    // A trailing byte is refused too, so the length must match exactly and cannot merely be large
    // enough.
    Bytes longer = good;
    longer.push_back(0);
    EXPECT_THROW(Utils::decryptDatabase(longer, EncryptionKey::Default), std::runtime_error);
}

TEST_F(CryptoTest, WrongKeyIsRefused)
{
    useKeyFile("one.key", std::string(32, '\x01'));
    const Bytes encrypted = Utils::encryptDatabase(database, EncryptionKey::Default);
    // The second key differs from the first in its last byte only.
    useKeyFile("two.key", std::string(31, '\x01') + '\x02');
    try {
        Utils::decryptDatabase(encrypted, EncryptionKey::Default);
        ADD_FAILURE() << "decrypted with the wrong key";
    } catch (const std::runtime_error& e) {
        // The message must say that the key is wrong, not merely that decryption failed.
        EXPECT_NE(std::string(e.what()).find("key is wrong"), std::string::npos) << e.what();
    }
}

TEST_F(CryptoTest, UnusableKeyFilesAreClearErrors)
{
    // Key files of 31 and 33 bytes are refused, as are 64 characters that are not hex digits and
    // an empty file.
    for (const std::string& content : {std::string(31, 'x'), std::string(33, 'x'), std::string(64, 'g'), std::string()}) {
        useKeyFile("bad.key", content);
        EXPECT_THROW(Utils::encryptDatabase(database, EncryptionKey::Default), std::runtime_error) << content.size();
    }
    ::setenv("LUMEKO_SPEAKERDB_KEY_FILE", (dir_ / "missing.key").c_str(), 1);
    // When the named key file is missing, the error must name that file.
    try {
        Utils::encryptDatabase(database, EncryptionKey::Default);
        ADD_FAILURE() << "encrypted without a key";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("missing.key"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "missing.key"));  // a configured key is never made up
}

TEST_F(CryptoTest, UnknownKeySelectorIsRefused)
{
    useKeyFile("raw.key", std::string(32, '\x5a'));
    // A selector outside the known values throws invalid_argument, a different type from the
    // runtime_error raised for key and data errors, even though a usable key is set.
    EXPECT_THROW(Utils::encryptDatabase(database, static_cast<EncryptionKey>(1)), std::invalid_argument);
}

TEST_F(CryptoTest, WithoutASettingAKeyIsMadeOnceForTheOwnerOnly)
{
    const auto expected = dir_ / "config" / "lumeko" / "speakerdb.key";
    // The path is formed from the config home, then lumeko, then speakerdb.key, before any key
    // exists.
    EXPECT_EQ(Utils::keyFilePath(), expected.string());
    const Bytes encrypted = Utils::encryptDatabase(database, EncryptionKey::Default);
    ASSERT_TRUE(std::filesystem::exists(expected));
    struct stat st {};
    ASSERT_EQ(::stat(expected.c_str(), &st), 0);
    // The made key is 32 raw bytes that only the owner can read or write, and its folder is made
    // owner-only as well.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    ASSERT_EQ(::stat(expected.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The same key serves later calls; no temporary files are left.
    EXPECT_EQ(Utils::decryptDatabase(encrypted, EncryptionKey::Default), database);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(expected.parent_path()),
                            std::filesystem::directory_iterator()),
              1);
    // Two folders, two keys: a database of one does not open with the other.
    ::setenv("XDG_CONFIG_HOME", (dir_ / "other").c_str(), 1);
    // The other config home has no key yet, so a new random key is made there and the earlier
    // database no longer decrypts.
    EXPECT_THROW(Utils::decryptDatabase(encrypted, EncryptionKey::Default), std::runtime_error);
}

TEST_F(CryptoTest, HomeConfigFolderIsTheDefault)
{
    ::unsetenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // The test is skipped where HOME is unset or not absolute, since the default path is built
    // from it.
    if (!home || *home != '/')
        GTEST_SKIP() << "no HOME";
    EXPECT_EQ(Utils::keyFilePath(), std::string(home) + "/.config/lumeko/speakerdb.key");
    ::setenv("LUMEKO_SPEAKERDB_KEY_FILE", "/somewhere/k.key", 1);
    // The setting replaces the default path exactly as given, even for a file that does not exist.
    EXPECT_EQ(Utils::keyFilePath(), "/somewhere/k.key");
}
