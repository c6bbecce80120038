/*
 * Shared parts of the POST: report names for failures, RequestBodyReader stepping one position
 * through a body's head, file bytes and tail, and an in-memory overload passing its body on as a
 * head alone.
 */
#include "upload/http_post.h"

#include <algorithm>
#include <cstring>

namespace crashreporter {

std::string_view httpFailureText(HttpFailure failure) {
    switch (failure) {
    case HttpFailure::None: return "none";
    case HttpFailure::BadUrl: return "bad-url";
    case HttpFailure::Resolve: return "resolve";
    case HttpFailure::Connect: return "connect";
    case HttpFailure::Tls: return "tls";
    case HttpFailure::Timeout: return "timeout";
    case HttpFailure::Send: return "send";
    }
    // Reached only for a value outside the listed enumerators.
    return "send";
}

// Each pass copies from the piece position_ lies in, so one call can cross pieces. With head 10,
// file 100, tail 5 and a 50-byte output, it copies 10 head bytes, then calls readFile(0, 40
// bytes).
std::optional<std::size_t> RequestBodyReader::read(std::span<std::byte> output) {
    std::size_t filled = 0;
    const std::uint64_t fileEnd = body_.head.size() + body_.fileLength;
    while (filled < output.size() && !done()) {
        std::span<std::byte> room = output.subspan(filled);
        std::size_t count = 0;
        if (position_ < body_.head.size()) {
            auto from = static_cast<std::size_t>(position_);
            count = std::min(room.size(), body_.head.size() - from);
            std::memcpy(room.data(), body_.head.data() + from, count);
        } else if (position_ < fileEnd) {
            std::uint64_t from = position_ - body_.head.size();
            count = static_cast<std::size_t>(std::min<std::uint64_t>(room.size(), body_.fileLength - from));
            // A missing or failing readFile gives nothing back and leaves position_ before these
            // bytes.
            if (!body_.readFile || !body_.readFile(from, room.first(count))) return std::nullopt;
        } else {
            auto from = static_cast<std::size_t>(position_ - fileEnd);
            count = std::min(room.size(), body_.tail.size() - from);
            std::memcpy(room.data(), body_.tail.data() + from, count);
        }
        filled += count;
        position_ += count;
    }
    return filled;
}

// With fileLength 0, readFile is never called.
HttpResult httpPost(std::string_view url, std::string_view contentType, std::span<const std::byte> body,
                    const NameValueList& headers, std::uint32_t timeoutMs) {
    RequestBody whole;
    whole.head = body;
    return httpPost(url, contentType, whole, headers, timeoutMs);
}

} // namespace crashreporter
