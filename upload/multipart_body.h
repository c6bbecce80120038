// A multipart/form-data body (RFC 7578 on RFC 2046): text fields, then one file part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "upload/name_value_list.h"

namespace crashreporter {

// The boundary of every body whose file bytes do not hold its delimiter: 41
// bytes, not generated per request.
inline constexpr std::string_view multipartBoundary = "----CrashReporterBoundaryQ9x7Kf3mLp2Vn8Rt";

// CRLF "--" boundary: what ends a part (RFC 2046 5.1.1). File bytes that hold it
// would end the file part early and could start a part of their own.
std::string multipartDelimiter(std::string_view boundary);

// "--" boundary: what file bytes must not hold anywhere. RFC 2046 asks for the
// CRLF before it, but parsers also split at a bare LF (Python's email package
// does), so the boundary is derived whatever precedes it.
std::string multipartDashBoundary(std::string_view boundary);

// "multipart/form-data; boundary=" + boundary, unquoted.
std::string multipartContentType(std::string_view boundary);

// Everything before the file's bytes: each field as its own part in list order,
// then the file part's delimiter line and headers up to its blank line. Names
// and values are copied as given.
std::string composeFormPrefix(const NameValueList& fields, std::string_view fileFieldName,
                              std::string_view fileName, std::string_view fileContentType,
                              std::string_view boundary);

// Everything after the file's bytes: CRLF, the closing delimiter, CRLF.
std::string composeFormClosing(std::string_view boundary);

// The form's file name for a file's own name: `"`, CR and LF become %22, %0D and
// %0A, as browsers send them, so that the name cannot end the header line or its
// quoted string. Every other byte, '%' included, is kept.
std::string formFileName(std::string_view name);

// Finds a boundary whose "--" boundary does not occur in bytes seen piece by
// piece, in one pass and in bounded memory. The fixed boundary when "--" + it
// does not occur; otherwise the fixed boundary + "-" + four letters or digits,
// the first in order that follows no occurrence of "--" + the fixed boundary.
// Since every derived one starts with the fixed one, that is all it needs to watch.
class BoundaryChooser {
public:
    BoundaryChooser();
    ~BoundaryChooser();
    // Feeds the next bytes of the current stretch; the seam with the last piece is looked at.
    void feed(std::span<const std::byte> piece);
    // The next piece starts a stretch of its own, not joined to the last one.
    void endStretch();
    // Takes in what `other` saw, as if this one had seen it too (the seams
    // between what each saw are not looked at: feed them as stretches).
    void merge(const BoundaryChooser& other);
    // Nothing only when every one of the 62^4 derived boundaries occurs (at
    // least 700 MB of bytes made for the purpose).
    std::optional<std::string> boundary() const;

private:
    void note(std::span<const std::byte> suffix);
    std::string pattern_;
    std::vector<std::byte> carry_;                // the last bytes of what was fed
    std::unique_ptr<std::vector<bool>> taken_;    // made at the first occurrence only
    bool fixedOccurs_ = false;
};

// True when `pattern` occurs in `bytes`.
bool containsBytes(std::span<const std::byte> bytes, std::string_view pattern);

struct MultipartBody {
    std::string contentType;     // "multipart/form-data; boundary=" + boundary
    std::vector<std::byte> body; // the complete request body
};

// Composes the body in memory: the prefix, `fileBytes` unchanged, the closing.
// The boundary is the fixed one unless the file bytes hold "--" + it (then as
// BoundaryChooser picks). Field names and values are not escaped.
MultipartBody buildMultipartBody(const NameValueList& fields, std::string_view fileFieldName,
                                 std::string_view fileName, std::string_view fileContentType,
                                 std::span<const std::byte> fileBytes);

} // namespace crashreporter
