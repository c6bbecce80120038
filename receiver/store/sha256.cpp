/*
 * Wraps libcrypto's EVP digest calls. The constructor allocates a context and initialises it for
 * SHA-256, update and finish pass straight through to it, and the destructor frees it. Copying is
 * deleted, so each context has a single owner. The hex helpers are plain conversions between a
 * digest and its text.
 */
#include "receiver/store/sha256.h"

#include <openssl/evp.h>

#include <new>

namespace crashreporter {

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    // Only allocation can fail here; there is no digest without the context.
    if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(context_);
}

void Sha256::update(std::span<const std::byte> bytes) {
    EVP_DigestUpdate(context_, bytes.data(), bytes.size());
}

Sha256::Digest Sha256::finish() {
    Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, digest.data(), &length);
    return digest;
}

std::string hexText(const Sha256::Digest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    // High nibble first: 32 bytes give 64 characters.
    for (std::uint8_t byte : digest) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

std::string sha256Hex(std::span<const std::byte> bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hexText(hash.finish());
}

// Only lower-case hex passes, matching what hexText produces.
bool isSha256Hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

} // namespace crashreporter
