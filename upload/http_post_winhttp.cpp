#include "upload/http_post.h"

#include <windows.h>
#include <winhttp.h>

#include <string>
#include <vector>

namespace crashreporter {
namespace {

constexpr DWORD hostNameUnits = 256;
constexpr DWORD urlPathUnits = 2048;

// Narrow text is UTF-8; malformed input converts with replacement characters.
std::wstring toWide(std::string_view text) {
    if (text.empty()) return {};
    int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (units <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), units);
    return wide;
}

class ScopedInternetHandle {
public:
    explicit ScopedInternetHandle(HINTERNET handle) : handle_(handle) {}
    ~ScopedInternetHandle() {
        if (handle_) WinHttpCloseHandle(handle_);
    }
    ScopedInternetHandle(const ScopedInternetHandle&) = delete;
    ScopedInternetHandle& operator=(const ScopedInternetHandle&) = delete;
    HINTERNET get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    HINTERNET handle_;
};

HttpFailure winHttpFailure(DWORD error) {
    switch (error) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return HttpFailure::Resolve;
    case ERROR_WINHTTP_CANNOT_CONNECT: return HttpFailure::Connect;
    case ERROR_WINHTTP_TIMEOUT: return HttpFailure::Timeout;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED: return HttpFailure::Tls;
    default: return HttpFailure::Send;
    }
}

} // namespace

HttpResult httpPost(std::string_view url, std::string_view contentType, std::span<const std::byte> body,
                    const NameValueList& headers, std::uint32_t timeoutMs) {
    HttpResult failed;
    failed.failure = HttpFailure::Send;
    if (body.size() > 0xFFFFFFFFu) return failed; // one DWORD-sized send

    std::wstring wideUrl = toWide(url);
    wchar_t hostName[hostNameUnits] = {};
    wchar_t urlPath[urlPathUnits] = {};
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.lpszHostName = hostName;
    parts.dwHostNameLength = hostNameUnits;
    parts.lpszUrlPath = urlPath;
    parts.dwUrlPathLength = urlPathUnits;
    if (!WinHttpCrackUrl(wideUrl.c_str(), static_cast<DWORD>(wideUrl.size()), 0, &parts) ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)) {
        failed.failure = HttpFailure::BadUrl;
        return failed;
    }
    bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

    // Declared in this order so that they close request first, then connection, then session.
    ScopedInternetHandle session(
        WinHttpOpen(L"CrashReporter/1.0", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                    WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return failed;
    auto timeout = static_cast<int>(timeoutMs);
    WinHttpSetTimeouts(session.get(), timeout, timeout, timeout, timeout);

    ScopedInternetHandle connection(WinHttpConnect(session.get(), hostName, parts.nPort, 0));
    if (!connection) return failed;
    ScopedInternetHandle request(WinHttpOpenRequest(connection.get(), L"POST", urlPath, nullptr,
                                                    WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                    secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return failed;
    // The API key must reach only the registered URL: a redirect is an answer, not a hop.
    DWORD disabled = WINHTTP_DISABLE_REDIRECTS;
    if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled))
        return failed;

    std::wstring headerText = L"Content-Type: " + toWide(contentType) + L"\r\n";
    for (const auto& [name, value] : headers) headerText += toWide(name) + L": " + toWide(value) + L"\r\n";

    auto bodyLength = static_cast<DWORD>(body.size());
    LPVOID bodyData = body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<std::byte*>(body.data());
    if (!WinHttpSendRequest(request.get(), headerText.c_str(), static_cast<DWORD>(headerText.size()), bodyData,
                            bodyLength, bodyLength, 0) ||
        !WinHttpReceiveResponse(request.get(), nullptr)) {
        failed.failure = winHttpFailure(GetLastError());
        return failed;
    }

    HttpResult answered;
    answered.bytesSent = body.size();
    DWORD status = 0;
    DWORD statusSize = sizeof status;
    if (WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize, WINHTTP_NO_HEADER_INDEX))
        answered.status = static_cast<long>(status);
    for (;;) {
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(request.get(), &available) || available == 0) break;
        std::vector<char> buffer(available, '\0');
        DWORD read = 0;
        if (!WinHttpReadData(request.get(), buffer.data(), available, &read)) break;
        answered.body.append(buffer.data(), read);
    }
    return answered;
}

} // namespace crashreporter
