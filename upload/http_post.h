// One HTTP or HTTPS POST, synchronously on the calling thread, its body handed
// to the connection piece by piece.
//
// Redirects are never followed: the request carries the plug-in's API key, which
// must reach only the URL it was registered for. A 3xx answer is returned like
// any other answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "upload/name_value_list.h"

namespace crashreporter {

inline constexpr char httpUserAgent[] = "CrashReporter/1.0";

// The answer's body is read up to this many bytes; the rest is never read.
inline constexpr std::size_t answerLimitBytes = 64 * 1024;
// The whole answer must have arrived this long after the request's last byte;
// what was read by then is the answer.
inline constexpr std::uint32_t answerWindowMs = 30000;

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
    long status = 0;             // the answer's HTTP status, when one arrived
    std::string body;            // the answer's body as read (see httpPost)
    bool bodyCut = false;        // reading stopped at answerLimitBytes or at the answer window's end
    std::uint64_t bytesSent = 0; // request body bytes the connection took

    bool answered() const { return failure == HttpFailure::None; }
};

// The request body in three pieces, sent in order: `head`, then `fileLength`
// bytes that `readFile` gives from offset 0 on, then `tail`. Its length is
// known before the first byte goes out.
struct RequestBody {
    std::span<const std::byte> head;
    std::uint64_t fileLength = 0;
    // Fills the span with the bytes at the offset; false when they cannot be read.
    std::function<bool(std::uint64_t offset, std::span<std::byte> output)> readFile;
    std::span<const std::byte> tail;

    std::uint64_t size() const { return head.size() + fileLength + tail.size(); }
};

// Hands out a RequestBody's bytes in order, as much as fits each call.
class RequestBodyReader {
public:
    explicit RequestBodyReader(const RequestBody& body) : body_(body) {}
    // Fills the front of `output`; the count filled, 0 once the body is done,
    // nothing when the file's bytes could not be read.
    std::optional<std::size_t> read(std::span<std::byte> output);
    std::uint64_t position() const { return position_; }
    bool done() const { return position_ == body_.size(); }

private:
    const RequestBody& body_;
    std::uint64_t position_ = 0;
};

// Posts `body` to `url` (http or https) with a Content-Type header and then the
// extra `headers` in order, and Content-Length the body's exact size. `timeoutMs`
// bounds name resolution, connecting, each stretch without progress while the
// body is sent, and the wait for the answer's first bytes after it. The answer's
// body, of any HTTP status, is read up to answerLimitBytes and for at most
// answerWindowMs after the request's end; what was read is the answer. Gives the
// reason when no answer arrived.
HttpResult httpPost(std::string_view url, std::string_view contentType, const RequestBody& body,
                    const NameValueList& headers, std::uint32_t timeoutMs);

// The same with the whole body in memory.
HttpResult httpPost(std::string_view url, std::string_view contentType, std::span<const std::byte> body,
                    const NameValueList& headers, std::uint32_t timeoutMs);

} // namespace crashreporter
