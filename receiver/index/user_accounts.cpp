/*
 * Maps each user role to its stored name and back; parsing compares the text with every role's
 * name in turn, so text that matches none gives no role.
 */
#include "receiver/index/user_accounts.h"

namespace crashreporter {

std::string_view roleName(UserRole role) {
    switch (role) {
    case UserRole::Viewer: return "viewer";
    case UserRole::Triager: return "triager";
    case UserRole::Admin: return "admin";
    }
    return "viewer";
}

std::optional<UserRole> parseRole(std::string_view text) {
    for (UserRole role : {UserRole::Viewer, UserRole::Triager, UserRole::Admin})
        if (roleName(role) == text) return role;
    return std::nullopt;
}

} // namespace crashreporter
