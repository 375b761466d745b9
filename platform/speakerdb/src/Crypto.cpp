// Database encryption: AES-256-GCM with a fresh random nonce per database. The bytes are
// "LSDB", a version byte, the 12-byte nonce, the cipher text and the 16-byte tag; magic and
// version are authenticated too.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "KeyStore.h"
#include "lumeko/common/speakerdb/Utils.h"

namespace lumeko::common::speakerdb {
namespace {

// The header is written in clear and also fed to GCM as additional data, so a changed magic or
// version fails authentication. For example, an empty text gives 5 + 12 + 0 + 16 = 33 bytes.
constexpr std::uint8_t header[] = {'L', 'S', 'D', 'B', 1};
constexpr std::size_t nonceSize = 12;
constexpr std::size_t tagSize = 16;

using Context = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Context frees the OpenSSL cipher context on every exit path, including the throws below.
Context newContext()
{
    Context ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx)
        throw std::runtime_error("speaker database: cannot set up the cipher");
    return ctx;
}

// The key behind a selector (only the default one exists).
detail::Key keyFor(EncryptionKey key)
{
    if (key != EncryptionKey::Default)
        throw std::invalid_argument("speaker database: unknown encryption key " +
                                    std::to_string(static_cast<std::int32_t>(key)));
    return detail::loadKey();
}

// Wipes the key when the function leaves, whether by return or by exception.
struct KeyGuard {
    detail::Key key;
    ~KeyGuard() { detail::wipe(key); }
};

}  // namespace

std::vector<std::uint8_t> Utils::encryptDatabase(const std::string& database, EncryptionKey which)
{
    // Keeps the size below INT32_MAX, so the cast to int for EVP_EncryptUpdate cannot overflow.
    // The check comes before the key is loaded, so oversized text never creates or reads a key
    // file.
    if (database.size() > static_cast<std::size_t>(INT32_MAX) - 64)
        throw std::invalid_argument("speaker database: text too large");
    KeyGuard k{keyFor(which)};

    std::vector<std::uint8_t> out(std::begin(header), std::end(header));
    std::uint8_t nonce[nonceSize];
    // A fresh nonce on each call means the same text encrypted twice gives different bytes.
    if (RAND_bytes(nonce, sizeof nonce) != 1)
        throw std::runtime_error("speaker database: no random numbers for the nonce");
    out.insert(out.end(), nonce, nonce + nonceSize);

    auto ctx = newContext();
    int len = 0;
    const std::size_t textStart = out.size();
    // GCM cipher text is as long as the plain text. So the output is header and nonce, then
    // database.size() bytes, then the 16-byte tag.
    out.resize(textStart + database.size() + tagSize);
    // The IV length is set between the two init calls because it must be known before the key and
    // nonce. The update with a null output adds the header as authenticated data.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonceSize, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k.key.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, header, sizeof header) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data() + textStart, &len,
                          reinterpret_cast<const unsigned char*>(database.data()), static_cast<int>(database.size())) != 1)
        throw std::runtime_error("speaker database: encryption failed");
    int finalLen = 0;
    // The tag goes right after the cipher text, at textStart + database.size(), filling the last
    // 16 bytes reserved above.
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + textStart + len, &finalLen) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tagSize, out.data() + textStart + database.size()) != 1)
        throw std::runtime_error("speaker database: encryption failed");
    return out;
}

std::string Utils::decryptDatabase(const std::vector<std::uint8_t>& encrypted, EncryptionKey which)
{
    // The overhead is 33 bytes. Anything shorter cannot hold a tag, and a wrong magic or version
    // is refused before any key is loaded.
    const std::size_t overhead = sizeof header + nonceSize + tagSize;
    if (encrypted.size() < overhead || !std::equal(std::begin(header), std::end(header), encrypted.begin()))
        throw std::runtime_error("speaker database: not an encrypted database (damaged or of another format)");
    if (encrypted.size() - overhead > static_cast<std::size_t>(INT32_MAX))
        throw std::runtime_error("speaker database: too large");
    KeyGuard k{keyFor(which)};

    const std::uint8_t* nonce = encrypted.data() + sizeof header;
    const std::uint8_t* text = nonce + nonceSize;
    const std::size_t textSize = encrypted.size() - overhead;
    // The tag is copied because EVP_CIPHER_CTX_ctrl takes a non-const pointer.
    std::vector<std::uint8_t> tag(text + textSize, text + textSize + tagSize);

    std::string plain(textSize, '\0');
    auto ctx = newContext();
    int len = 0;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonceSize, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k.key.data(), nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, header, sizeof header) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, text,
                          static_cast<int>(textSize)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tagSize, tag.data()) != 1)
        throw std::runtime_error("speaker database: decryption failed");
    int finalLen = 0;
    // Final checks the tag. On failure, the already decrypted text is wiped before throwing, so
    // unauthenticated plain text is never returned.
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &finalLen) != 1) {
        OPENSSL_cleanse(plain.data(), plain.size());
        throw std::runtime_error("speaker database: authentication failed (the data is damaged or the key is wrong)");
    }
    return plain;
}

std::string Utils::keyFilePath()
{
    // Forwards to the key store, which gives the configured path or the generated key's place
    // under XDG_CONFIG_HOME or HOME.
    return detail::keyFilePath();
}

}  // namespace lumeko::common::speakerdb
