// The receiver's routes as data: one line per method and path pattern, naming
// who may call it and the handler that answers it (receiver_routes.cpp holds
// the table). This header is the pure part: patterns matched against paths.
//
// A pattern is literal text with at most a few named parts:
//   {group}   a crash group's id: 1 to 18 digits, no leading zero
//   {sha256}  64 lower-case hex digits
//   *         at the end only: any rest of the path, empty included
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace crashreporter {

// Who may call a route. Anyone: the route checks its own key (uploads, symbol
// uploads) or needs none (the sign-in form). The roles are ordered: each may
// do what the ones before it may.
enum class Access { Anyone, Viewer, Triager, Admin };

// How a route answers, and so how it is refused: a page (HTML), a form post
// (HTML, checked for cross-site use), the JSON API, a file download for
// debuggers and scripts, an upload (JSON).
enum class RouteFamily { Page, Form, Api, File, Upload };

// What a pattern's named parts matched.
struct RouteMatch {
    std::int64_t groupId = 0;
    std::string sha256;
    std::string rest; // what "*" matched
};

// True when `path` (without its query) matches `pattern`, with its parts in `match`.
bool matchRoutePattern(std::string_view pattern, std::string_view path, RouteMatch& match);

// True when a request's method is the route's: a GET route also answers HEAD (RFC 9110 9.3.2).
bool routeMethodMatches(std::string_view routeMethod, std::string_view requestMethod);

} // namespace crashreporter
