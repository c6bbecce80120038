/*
 * Builds an in-memory multipart/form-data request body: text field parts, one file part, then a
 * closing delimiter. The fixed boundary is used unless the file bytes hold "--" followed by it. In
 * that case BoundaryChooser scans the bytes with forEachOccurrence, records each four-character
 * suffix that follows an occurrence, and picks the first suffix not recorded. The chooser carries
 * trailing bytes between pieces, so matches across piece edges are still found. Call boundary()
 * only after every piece has been fed or merged.
 */
#include "upload/multipart_body.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace crashreporter {
namespace {

constexpr std::string_view suffixAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::size_t suffixLetters = 4;
// The alphabet size to the fourth power: 14,776,336 suffixes, one flag each in taken_.
constexpr std::size_t suffixCount = 62 * 62 * 62 * 62;

void appendText(std::vector<std::byte>& body, std::string_view text) {
    auto bytes = std::as_bytes(std::span(text.data(), text.size()));
    body.insert(body.end(), bytes.begin(), bytes.end());
}

std::span<const std::byte> bytesOf(std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); }

// Every position where `pattern` (at least two bytes) starts in `bytes`, each
// once, in order. Candidates are the positions whose first and last bytes both
// match, sixteen at a time (SSE2 is part of every x86-64 CPU): on bytes like a
// dump's, one position in 65,536 is compared further.
template <typename Visit>
void forEachOccurrence(std::span<const std::byte> bytes, std::span<const std::byte> pattern, Visit visit) {
    const std::size_t length = pattern.size();
    if (length < 2 || bytes.size() < length) return;
    const std::size_t last = bytes.size() - length; // the last position a match can start at
    auto matchesAt = [&](std::size_t at) {
        // The first and last bytes were already matched by the caller, so only the length - 2
        // middle bytes are compared.
        return std::memcmp(bytes.data() + at + 1, pattern.data() + 1, length - 2) == 0;
    };
    std::size_t at = 0;
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(static_cast<char>(pattern.front()));
    const __m128i final = _mm_set1_epi8(static_cast<char>(pattern.back()));
    // Both loads must stay in range: the second reads up to at + length + 14, which the condition
    // keeps at or below size - 1. With 20 bytes and a 5-byte pattern, last is 15, so only at = 0
    // runs; it loads bytes 0..15 and 4..19.
    for (; at + 16 <= last + 1; at += 16) {
        __m128i starts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + at));
        __m128i ends = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + at + length - 1));
        auto candidates = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(starts, first), _mm_cmpeq_epi8(ends, final))));
        while (candidates != 0) {
            std::size_t found = at + static_cast<std::size_t>(__builtin_ctz(candidates));
            if (matchesAt(found)) visit(found);
            candidates &= candidates - 1;
        }
    }
#endif
    // Finishes the positions the 16-wide loop could not cover, or all of them without SSE2.
    for (; at <= last; ++at) {
        if (bytes[at] == pattern.front() && bytes[at + length - 1] == pattern.back() && matchesAt(at)) visit(at);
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
    // The leading CRLF belongs to the delimiter, not to the file's data, so the file bytes go out
    // unchanged.
    return std::string("\r\n--").append(boundary).append("--\r\n");
}

std::string formFileName(std::string_view name) {
    std::string escaped;
    // A lower bound: each escaped byte adds two more.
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

// pattern_ is the fixed boundary with "--" in front, 43 bytes, and it is the only pattern the
// chooser searches for.
BoundaryChooser::BoundaryChooser() : pattern_(multipartDashBoundary(multipartBoundary)) {}
BoundaryChooser::~BoundaryChooser() = default;

void BoundaryChooser::note(std::span<const std::byte> suffix) {
    // Only "-" and four letters or digits can block a derived boundary.
    if (static_cast<char>(suffix[0]) != '-') return;
    // Reads the four letters as a base-62 number, most significant first: "-0001" gives 1, and
    // "-00A0" gives 10 * 62 = 620. The caller must pass at least five bytes.
    std::size_t index = 0;
    for (std::size_t i = 1; i <= suffixLetters; ++i) {
        std::size_t letter = suffixAlphabet.find(static_cast<char>(suffix[i]));
        if (letter == std::string_view::npos) return;
        index = index * suffixAlphabet.size() + letter;
    }
    // Made only when the first suffix is noted, so bytes without occurrences never pay for the
    // flags.
    if (!taken_) taken_ = std::make_unique<std::vector<bool>>(suffixCount, false);
    (*taken_)[index] = true;
}

void BoundaryChooser::feed(std::span<const std::byte> piece) {
    const std::size_t suffixLength = 1 + suffixLetters;
    // 43 + 5 - 1 = 47 bytes. An occurrence with its suffix spans 48 bytes, so one that does not
    // fit inside the earlier piece starts within its last 47 bytes.
    const std::size_t keep = pattern_.size() + suffixLength - 1;
    auto look = [&](std::span<const std::byte> bytes) {
        forEachOccurrence(bytes, bytesOf(pattern_), [&](std::size_t at) {
            fixedOccurs_ = true;
            std::size_t suffixAt = at + pattern_.size();
            // A suffix cut off by the end is seen whole with the next piece.
            if (suffixAt + suffixLength <= bytes.size()) note(bytes.subspan(suffixAt, suffixLength));
        });
    };
    if (piece.size() < keep) {
        // A short piece: looked at joined with what came before, which it then joins.
        carry_.insert(carry_.end(), piece.begin(), piece.end());
        look(carry_);
        // Keeps only the last 47 bytes. An occurrence already seen may be seen again by the next
        // look, which just sets the same flag again.
        if (carry_.size() > keep) carry_.erase(carry_.begin(), carry_.end() - static_cast<std::ptrdiff_t>(keep));
        return;
    }
    // The seam (the carried bytes and as many of the piece), then the piece
    // itself where it lies; an occurrence seen in both is noted twice, to no effect.
    if (!carry_.empty()) {
        // The piece has at least 47 bytes here, so the seam is 94 bytes: the 47 carried and the
        // piece's first 47.
        carry_.insert(carry_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(keep));
        look(carry_);
    }
    look(piece);
    // Carries the piece's last 47 bytes for the next seam.
    carry_.assign(piece.end() - static_cast<std::ptrdiff_t>(keep), piece.end());
}

void BoundaryChooser::merge(const BoundaryChooser& other) {
    // Only the flags are combined; carry_ is left alone, so bytes fed to each chooser are never
    // joined.
    fixedOccurs_ = fixedOccurs_ || other.fixedOccurs_;
    if (!other.taken_) return;
    if (!taken_) taken_ = std::make_unique<std::vector<bool>>(suffixCount, false);
    for (std::size_t index = 0; index < suffixCount; ++index)
        if ((*other.taken_)[index]) (*taken_)[index] = true;
}

// Without this, the next piece's first bytes would be searched as if they followed the last piece.
void BoundaryChooser::endStretch() { carry_.clear(); }

std::optional<std::string> BoundaryChooser::boundary() const {
    if (!fixedOccurs_) return std::string(multipartBoundary);
    // Takes indices in increasing order. If "--" + fixed + "-XXXX" occurred, "--" + fixed would
    // occur right before "-XXXX" and would have marked it, so an unmarked index is absent. With no
    // suffix noted, taken_ is null and index 0 gives "0000".
    for (std::size_t index = 0; index < suffixCount; ++index) {
        if (taken_ && (*taken_)[index]) continue;
        std::string suffix(suffixLetters, '0');
        std::size_t rest = index;
        // Writes the digits from last to first. Index 63 gives "0011".
        for (std::size_t i = suffixLetters; i-- > 0;) {
            suffix[i] = suffixAlphabet[rest % suffixAlphabet.size()];
            rest /= suffixAlphabet.size();
        }
        return std::string(multipartBoundary) + "-" + suffix;
    }
    return std::nullopt;
}

bool containsBytes(std::span<const std::byte> bytes, std::string_view pattern) {
    // An empty pattern always counts as found; a single byte is looked for with a plain find.
    if (pattern.size() < 2) return pattern.empty() || std::find(bytes.begin(), bytes.end(), static_cast<std::byte>(pattern[0])) != bytes.end();
    bool found = false;
    forEachOccurrence(bytes, bytesOf(pattern), [&found](std::size_t) { found = true; });
    return found;
}

MultipartBody buildMultipartBody(const NameValueList& fields, std::string_view fileFieldName,
                                 std::string_view fileName, std::string_view fileContentType,
                                 std::span<const std::byte> fileBytes) {
    std::string boundary(multipartBoundary);
    // The chooser, and its flags, are made only when the fixed dash-boundary is actually present.
    if (containsBytes(fileBytes, multipartDashBoundary(multipartBoundary))) {
        BoundaryChooser chooser;
        chooser.feed(fileBytes);
        // The whole file is fed as one piece. If every suffix is taken, the fixed boundary is
        // kept.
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
