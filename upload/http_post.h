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

// Why no answer arrived. The text forms (httpFailureText) go into the run report.
enum class HttpFailure {
    None,    // an answer arrived
    BadUrl,  // not an http or https URL that can be split
    Resolve, // the host name could not be resolved
    Connect, // no connection (refused, unreachable)
    Tls,     // the TLS handshake or the certificate check failed
    Timeout, // a phase, or the whole answer, took too long
    Send,    // the connection failed while the request was sent or the answer awaited
};

std::string_view httpFailureText(HttpFailure failure);

struct HttpResult {
    HttpFailure failure = HttpFailure::None;
    long status = 0;            // the answer's HTTP status, when one arrived
    std::string body;           // the answer's body as read (see httpPost)
    std::uint64_t bytesSent = 0; // request body bytes handed to the connection

    bool answered() const { return failure == HttpFailure::None; }
};

// Posts `body` to `url` (http or https) with a Content-Type header and then the
// extra `headers` in order. `timeoutMs` bounds name resolution and connecting,
// and each wait for the peer while sending and receiving. The answer's body, of
// any HTTP status, or the reason no answer arrived.
HttpResult httpPost(std::string_view url, std::string_view contentType, std::span<const std::byte> body,
                    const NameValueList& headers, std::uint32_t timeoutMs);

} // namespace crashreporter
