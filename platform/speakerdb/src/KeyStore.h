// Where the database key comes from: a key file named by a setting, or one made on first use.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace lumeko::common::speakerdb::detail {

using Key = std::array<std::uint8_t, 32>;

// LUMEKO_SPEAKERDB_KEY_FILE when set, else $XDG_CONFIG_HOME/lumeko/speakerdb.key
// (XDG_CONFIG_HOME defaults to ~/.config). Throws std::runtime_error when neither can be formed.
std::string keyFilePath();

// Reads the key; without the setting, a missing key file is made (random, owner-only).
// Throws std::runtime_error with the reason when no key can be had.
Key loadKey();

// Wipes a key from memory.
void wipe(Key& key);

}  // namespace lumeko::common::speakerdb::detail
