// The people who may open the pages: users with a role, their sessions and
// the failed sign-ins that slow down guessing. Kept in the index, so that
// receivers sharing a PostgreSQL database share them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace crashreporter {

// Each role may do what the ones before it may: a viewer reads; a triager
// also marks groups (fixed, and the triage forms); an admin also manages users.
enum class UserRole { Viewer, Triager, Admin };

// "viewer", "triager", "admin".
std::string_view roleName(UserRole role);
std::optional<UserRole> parseRole(std::string_view text);

struct UserAccount {
    std::string name;
    UserRole role = UserRole::Viewer;
    std::string passwordHash; // libsodium's crypto_pwhash_str text (Argon2id with its salt and costs)
    std::int64_t createdMs = 0;
};

// A session as stored: the SHA-256 of its id (never the id itself), whose it
// is, and when it ends: idle expiry (moved on while it is used) and the
// absolute one.
struct StoredSession {
    std::string idHash;
    std::string userName;
    std::int64_t createdMs = 0;
    std::int64_t idleUntilMs = 0;
    std::int64_t expiresMs = 0;
};

// A live session's user, with the role the user has now.
struct SessionUser {
    std::string name;
    UserRole role = UserRole::Viewer;
};

} // namespace crashreporter
