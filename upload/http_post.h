// One HTTP or HTTPS POST with a ready body, synchronously on the calling thread.
//
// Redirects are never followed: the request carries the plug-in's API key, which
// must reach only the URL it was registered for. A 3xx answer is returned like
// any other answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "upload/name_value_list.h"

namespace crashreporter {

inline constexpr char httpUserAgent[] = "CrashReporter/1.0";

// Posts `body` to `url` (http or https) with a Content-Type header and then the
// extra `headers` in order. `timeoutMs` bounds name resolution and connecting,
// and each wait for the peer while sending and receiving. The answer's body, of
// any HTTP status, or nothing when no answer arrived.
std::optional<std::string> httpPost(std::string_view url, std::string_view contentType,
                                    std::span<const std::byte> body, const NameValueList& headers,
                                    std::uint32_t timeoutMs);

} // namespace crashreporter
