// Speaker databases: encryption of the database text and the database file that holds it.
// Cipher: AES-256-GCM, a fresh random nonce per database, authenticated. The key comes from the
// file named by LUMEKO_SPEAKERDB_KEY_FILE (32 raw bytes or 64 hex digits); without that setting a
// random key is made on first use and kept, readable by the owner only, in
// $XDG_CONFIG_HOME/lumeko/speakerdb.key (default ~/.config/lumeko/speakerdb.key).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumeko::common::speakerdb {

// Which key encrypts; the programs use the default key (0).
enum class EncryptionKey : std::int32_t {
    Default = 0,
};

class Utils {
public:
    // Encrypts the database text (UTF-8 bytes). Throws std::runtime_error when no key is available,
    // std::invalid_argument for an unknown key selector.
    static std::vector<std::uint8_t> encryptDatabase(const std::string& database, EncryptionKey key);
    // The inverse; throws std::runtime_error for damaged bytes or the wrong key.
    static std::string decryptDatabase(const std::vector<std::uint8_t>& encrypted, EncryptionKey key);

    // Writes a zip file at path holding the bytes under entryName. The file is written beside its
    // target and renamed into place: a failed save leaves any earlier file untouched. False on failure.
    static bool saveSdb(const std::string& path, const std::string& entryName, const std::vector<std::uint8_t>& bytes);
    // Reads the entry back; empty when the file or entry cannot be read.
    static std::optional<std::vector<std::uint8_t>> loadSdb(const std::string& path, const std::string& entryName);

    // Where the key comes from (the key file setting, or the generated key's place).
    static std::string keyFilePath();
};

}  // namespace lumeko::common::speakerdb
