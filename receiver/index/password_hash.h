// Users' passwords, kept in the index (user_accounts.h) only as libsodium's Argon2id hash text
// (crypto_pwhash_str: the algorithm, its costs and a random salt in one
// string). The costs are libsodium's "interactive" limits: about 0.1 s and
// 64 MiB per hash, paid once per sign-in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace crashreporter {

inline constexpr std::size_t minPasswordCharacters = 12;
// A longer password only costs the hash more; nothing honest types more.
inline constexpr std::size_t maxPasswordBytes = 1024;

// A user name: 1 to 64 of A-Z a-z 0-9 . _ @ -.
bool acceptableUserName(std::string_view name);
// At least minPasswordCharacters characters (UTF-8 sequences) and at most maxPasswordBytes bytes.
bool acceptablePassword(std::string_view password);

// The hash text, or nothing when libsodium cannot start or the memory is not there.
std::optional<std::string> hashPassword(std::string_view password);

// True when `password` is the one `hash` was made from. An empty `hash` (no
// such user) is checked against a hash of its own, so that an unknown name
// costs as long as a known one.
bool passwordMatches(std::string_view hash, std::string_view password);

// Makes that stand-in hash now (one hash's time), so that the first unknown
// name does not pay for it; false when libsodium cannot start.
bool prepareStandInHash();

} // namespace crashreporter
