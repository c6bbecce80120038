#include "receiver/index/password_hash.h"

#include <sodium.h>

namespace crashreporter {
namespace {

bool sodiumReady() {
    // A function-local static is initialized once, even with several threads calling; a failed
    // start stays failed for the life of the process.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// A hash no password is known for, made once, for names that have none.
const std::string& standInHash() {
    static const std::string hash = [] {
        unsigned char random[32];
        randombytes_buf(random, sizeof random);
        return hashPassword(std::string_view(reinterpret_cast<const char*>(random), sizeof random)).value_or("");
    }();
    return hash;
}

} // namespace

bool acceptableUserName(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                     c == '_' || c == '@' || c == '-';
        if (!plain) return false;
    }
    return true;
}

bool acceptablePassword(std::string_view password) {
    if (password.size() > maxPasswordBytes) return false;
    std::size_t characters = 0;
    for (char c : password)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters; // not a UTF-8 continuation byte
    return characters >= minPasswordCharacters;
}

std::optional<std::string> hashPassword(std::string_view password) {
    if (!sodiumReady()) return std::nullopt;
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        return std::nullopt;
    return std::string(hash);
}

bool prepareStandInHash() {
    return sodiumReady() && !standInHash().empty();
}

bool passwordMatches(std::string_view hash, std::string_view password) {
    if (!sodiumReady() || password.size() > maxPasswordBytes) return false;
    // libsodium's hash text must be shorter than crypto_pwhash_STRBYTES, which counts the closing
    // NUL; anything longer is treated like a missing hash.
    const bool known = !hash.empty() && hash.size() < crypto_pwhash_STRBYTES;
    std::string text(known ? hash : std::string_view(standInHash()));
    if (text.empty()) return false;
    // Verification runs before `known` is consulted, so an unknown name costs one full hash, as a
    // known one does.
    bool matches = crypto_pwhash_str_verify(text.c_str(), password.data(), password.size()) == 0;
    return known && matches;
}

} // namespace crashreporter
