#include "upload/multipart_body.h"

#include <algorithm>
#include <functional>

namespace crashreporter {
namespace {

constexpr std::string_view suffixAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::size_t suffixLetters = 4;
constexpr std::size_t suffixCount = 62 * 62 * 62 * 62;

void appendText(std::vector<std::byte>& body, std::string_view text) {
    auto bytes = std::as_bytes(std::span(text.data(), text.size()));
    body.insert(body.end(), bytes.begin(), bytes.end());
}

std::span<const std::byte> bytesOf(std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); }

// Every position where `pattern` starts in `bytes`.
template <typename Visit>
void forEachOccurrence(std::span<const std::byte> bytes, std::span<const std::byte> pattern, Visit visit) {
    std::boyer_moore_horspool_searcher searcher(pattern.begin(), pattern.end());
    auto from = bytes.begin();
    for (;;) {
        auto found = std::search(from, bytes.end(), searcher);
        if (found == bytes.end()) return;
        visit(static_cast<std::size_t>(found - bytes.begin()));
        from = found + 1;
    }
}

} // namespace

std::string multipartDelimiter(std::string_view boundary) { return std::string("\r\n--").append(boundary); }

std::string multipartDashBoundary(std::string_view boundary) { return std::string("--").append(boundary); }

std::string multipartContentType(std::string_view boundary) {
    return std::string("multipart/form-data; boundary=").append(boundary);
}

std::string composeFormPrefix(const NameValueList& fields, std::string_view fileFieldName,
                              std::string_view fileName, std::string_view fileContentType,
                              std::string_view boundary) {
    std::string head;
    for (const auto& [name, value] : fields) {
        head.append("--").append(boundary).append("\r\n");
        head.append("Content-Disposition: form-data; name=\"").append(name).append("\"\r\n\r\n");
        head.append(value).append("\r\n");
    }
    head.append("--").append(boundary).append("\r\n");
    head.append("Content-Disposition: form-data; name=\"")
        .append(fileFieldName)
        .append("\"; filename=\"")
        .append(fileName)
        .append("\"\r\n");
    head.append("Content-Type: ").append(fileContentType).append("\r\n\r\n");
    return head;
}

std::string composeFormClosing(std::string_view boundary) {
    return std::string("\r\n--").append(boundary).append("--\r\n");
}

std::string formFileName(std::string_view name) {
    std::string escaped;
    escaped.reserve(name.size());
    for (char byte : name) {
        switch (byte) {
        case '"': escaped += "%22"; break;
        case '\r': escaped += "%0D"; break;
        case '\n': escaped += "%0A"; break;
        default: escaped += byte;
        }
    }
    return escaped;
}

BoundaryChooser::BoundaryChooser() : pattern_(multipartDashBoundary(multipartBoundary)) {}
BoundaryChooser::~BoundaryChooser() = default;

void BoundaryChooser::note(std::span<const std::byte> suffix) {
    // Only "-" and four letters or digits can block a derived boundary.
    if (static_cast<char>(suffix[0]) != '-') return;
    std::size_t index = 0;
    for (std::size_t i = 1; i <= suffixLetters; ++i) {
        std::size_t letter = suffixAlphabet.find(static_cast<char>(suffix[i]));
        if (letter == std::string_view::npos) return;
        index = index * suffixAlphabet.size() + letter;
    }
    if (!taken_) taken_ = std::make_unique<std::vector<bool>>(suffixCount, false);
    (*taken_)[index] = true;
}

void BoundaryChooser::feed(std::span<const std::byte> piece) {
    const std::size_t suffixLength = 1 + suffixLetters;
    const std::size_t keep = pattern_.size() + suffixLength - 1;
    // The carried tail joins the new piece, so that an occurrence across the seam is seen.
    std::vector<std::byte> window;
    window.reserve(carry_.size() + piece.size());
    window.insert(window.end(), carry_.begin(), carry_.end());
    window.insert(window.end(), piece.begin(), piece.end());
    std::span<const std::byte> bytes(window);
    forEachOccurrence(bytes, bytesOf(pattern_), [&](std::size_t at) {
        fixedOccurs_ = true;
        std::size_t suffixAt = at + pattern_.size();
        // A suffix cut off by the end of the window is seen whole in the next one.
        if (suffixAt + suffixLength <= bytes.size()) note(bytes.subspan(suffixAt, suffixLength));
    });
    std::size_t carried = std::min(keep, bytes.size());
    carry_.assign(bytes.end() - static_cast<std::ptrdiff_t>(carried), bytes.end());
}

void BoundaryChooser::endStretch() { carry_.clear(); }

std::optional<std::string> BoundaryChooser::boundary() const {
    if (!fixedOccurs_) return std::string(multipartBoundary);
    for (std::size_t index = 0; index < suffixCount; ++index) {
        if (taken_ && (*taken_)[index]) continue;
        std::string suffix(suffixLetters, '0');
        std::size_t rest = index;
        for (std::size_t i = suffixLetters; i-- > 0;) {
            suffix[i] = suffixAlphabet[rest % suffixAlphabet.size()];
            rest /= suffixAlphabet.size();
        }
        return std::string(multipartBoundary) + "-" + suffix;
    }
    return std::nullopt;
}

bool containsBytes(std::span<const std::byte> bytes, std::string_view pattern) {
    std::span<const std::byte> wanted = bytesOf(pattern);
    std::boyer_moore_horspool_searcher searcher(wanted.begin(), wanted.end());
    return std::search(bytes.begin(), bytes.end(), searcher) != bytes.end();
}

MultipartBody buildMultipartBody(const NameValueList& fields, std::string_view fileFieldName,
                                 std::string_view fileName, std::string_view fileContentType,
                                 std::span<const std::byte> fileBytes) {
    std::string boundary(multipartBoundary);
    if (containsBytes(fileBytes, multipartDashBoundary(multipartBoundary))) {
        BoundaryChooser chooser;
        chooser.feed(fileBytes);
        boundary = chooser.boundary().value_or(boundary);
    }
    std::string head = composeFormPrefix(fields, fileFieldName, fileName, fileContentType, boundary);
    std::string tail = composeFormClosing(boundary);

    MultipartBody result;
    result.contentType = multipartContentType(boundary);
    // Reserved once: the file bytes, most of the body, are copied once and never moved.
    result.body.reserve(head.size() + fileBytes.size() + tail.size());
    appendText(result.body, head);
    result.body.insert(result.body.end(), fileBytes.begin(), fileBytes.end());
    appendText(result.body, tail);
    return result;
}

} // namespace crashreporter
