// A multipart/form-data body (RFC 7578 on RFC 2046): text fields, then one file part.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "upload/name_value_list.h"

namespace crashreporter {

// One fixed boundary for every body: 41 bytes, not generated per request.
inline constexpr std::string_view multipartBoundary = "----CrashReporterBoundaryQ9x7Kf3mLp2Vn8Rt";

struct MultipartBody {
    std::string contentType;     // "multipart/form-data; boundary=" + boundary
    std::vector<std::byte> body; // the complete request body
};

// Composes the body byte for byte: each field as its own part in list order, then
// the file part, then the closing delimiter. Nothing is escaped or checked.
MultipartBody buildMultipartBody(const NameValueList& fields, std::string_view fileFieldName,
                                 std::string_view fileName, std::string_view fileContentType,
                                 std::span<const std::byte> fileBytes);

} // namespace crashreporter
