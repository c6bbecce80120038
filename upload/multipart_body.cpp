#include "upload/multipart_body.h"

namespace crashreporter {
namespace {

void appendText(std::vector<std::byte>& body, std::string_view text) {
    auto bytes = std::as_bytes(std::span(text.data(), text.size()));
    body.insert(body.end(), bytes.begin(), bytes.end());
}

} // namespace

MultipartBody buildMultipartBody(const NameValueList& fields, std::string_view fileFieldName,
                                 std::string_view fileName, std::string_view fileContentType,
                                 std::span<const std::byte> fileBytes) {
    std::string head;
    for (const auto& [name, value] : fields) {
        head.append("--").append(multipartBoundary).append("\r\n");
        head.append("Content-Disposition: form-data; name=\"").append(name).append("\"\r\n\r\n");
        head.append(value).append("\r\n");
    }
    head.append("--").append(multipartBoundary).append("\r\n");
    head.append("Content-Disposition: form-data; name=\"")
        .append(fileFieldName)
        .append("\"; filename=\"")
        .append(fileName)
        .append("\"\r\n");
    head.append("Content-Type: ").append(fileContentType).append("\r\n\r\n");

    std::string tail;
    tail.append("\r\n--").append(multipartBoundary).append("--\r\n");

    MultipartBody result;
    result.contentType = std::string("multipart/form-data; boundary=").append(multipartBoundary);
    // Reserved once: the file bytes, most of the body, are copied once and never moved.
    result.body.reserve(head.size() + fileBytes.size() + tail.size());
    appendText(result.body, head);
    result.body.insert(result.body.end(), fileBytes.begin(), fileBytes.end());
    appendText(result.body, tail);
    return result;
}

} // namespace crashreporter
