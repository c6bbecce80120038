/*
 * Matches a route pattern against a request path by consuming both from the left. Each step takes
 * a trailing "*", a {group} or {sha256} part, or a run of literal text, and removes what it
 * matched from the path. Captured values gather in a local RouteMatch that is moved to the caller
 * only on success, so a failed match leaves `match` as it was.
 */
#include "receiver/http/route_table.h"

#include <string>

namespace crashreporter {
namespace {

constexpr std::string_view groupPart = "{group}";
constexpr std::string_view sha256Part = "{sha256}";

// The length of a group id at the start of `text` (see route_table.h), or 0.
std::size_t groupIdLength(std::string_view text) {
    std::size_t digits = text.find_first_not_of("0123456789");
    if (digits == std::string_view::npos) digits = text.size();
    // At most 18 digits keeps the value below 10^18, inside int64's range, so the stoll below
    // cannot overflow; a leading zero gives 0, so "007" does not match.
    if (digits == 0 || digits > 18 || text[0] == '0') return 0;
    return digits;
}

// Upper-case hex is refused, so a digest written in capitals does not match {sha256}.
bool lowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

} // namespace

bool matchRoutePattern(std::string_view pattern, std::string_view path, RouteMatch& match) {
    RouteMatch found;
    while (!pattern.empty()) {
        // '*' counts only as the whole remaining pattern, and captures the rest of the path even
        // when it is empty.
        if (pattern == "*") {
            found.rest = std::string(path);
            match = std::move(found);
            return true;
        }
        if (pattern.substr(0, groupPart.size()) == groupPart) {
            std::size_t length = groupIdLength(path);
            if (length == 0) return false;
            found.groupId = std::stoll(std::string(path.substr(0, length)));
            path.remove_prefix(length);
            pattern.remove_prefix(groupPart.size());
            continue;
        }
        if (pattern.substr(0, sha256Part.size()) == sha256Part) {
            constexpr std::size_t length = 64;
            if (path.size() < length) return false;
            for (char c : path.substr(0, length))
                if (!lowerHex(c)) return false;
            found.sha256 = std::string(path.substr(0, length));
            path.remove_prefix(length);
            pattern.remove_prefix(sha256Part.size());
            continue;
        }
        // Literal text up to the next named part.
        std::size_t literal = std::min(pattern.find('{'), pattern.find('*'));
        // A '*' that is not at the pattern's end also lands here, so such a pattern never matches.
        if (literal == 0) return false; // a '{' that names no part
        std::string_view text = pattern.substr(0, literal);
        if (path.substr(0, text.size()) != text) return false;
        path.remove_prefix(text.size());
        pattern.remove_prefix(text.size());
    }
    // Leftover path means the pattern ended too early, as with "/groups/{group}" against
    // "/groups/12/x".
    if (!path.empty()) return false;
    match = std::move(found);
    return true;
}

bool routeMethodMatches(std::string_view routeMethod, std::string_view requestMethod) {
    return routeMethod == requestMethod || (routeMethod == "GET" && requestMethod == "HEAD");
}

} // namespace crashreporter
