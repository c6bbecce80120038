#include "upload/http_post.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "platform/os_version.h"

#ifndef WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY
#define WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY 4
#endif
#ifndef WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT
#define WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT 7
#endif

namespace crashreporter {
namespace {

constexpr DWORD hostNameUnits = 256;
constexpr DWORD urlPathUnits = 2048;
constexpr std::size_t sendPieceBytes = std::size_t{1} << 20;
// WinHttpSendRequest takes the total length as a DWORD; a longer body names its
// length in a header instead.
constexpr std::uint64_t largestTotalLength = 0xFFFFFFFFu;

// WinHTTP is not one of the KnownDLLs, so the import table would load a
// winhttp.dll lying beside the program first. It is loaded from the system
// folder alone, and its functions looked up by name.
struct WinHttpLibrary {
    decltype(&WinHttpCrackUrl) crackUrl = nullptr;
    decltype(&WinHttpOpen) open = nullptr;
    decltype(&WinHttpSetTimeouts) setTimeouts = nullptr;
    decltype(&WinHttpSetOption) setOption = nullptr;
    decltype(&WinHttpConnect) connect = nullptr;
    decltype(&WinHttpOpenRequest) openRequest = nullptr;
    decltype(&WinHttpSendRequest) sendRequest = nullptr;
    decltype(&WinHttpWriteData) writeData = nullptr;
    decltype(&WinHttpReceiveResponse) receiveResponse = nullptr;
    decltype(&WinHttpQueryHeaders) queryHeaders = nullptr;
    decltype(&WinHttpQueryDataAvailable) queryDataAvailable = nullptr;
    decltype(&WinHttpReadData) readData = nullptr;
    decltype(&WinHttpCloseHandle) closeHandle = nullptr;
};

template <typename Function>
bool findFunction(HMODULE library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library, name)));
    return function != nullptr;
}

const WinHttpLibrary* winHttp() {
    static const WinHttpLibrary* loaded = []() -> const WinHttpLibrary* {
        HMODULE library = LoadLibraryExW(L"winhttp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!library) return nullptr;
        static WinHttpLibrary functions;
        bool complete = findFunction(library, "WinHttpCrackUrl", functions.crackUrl) &&
                        findFunction(library, "WinHttpOpen", functions.open) &&
                        findFunction(library, "WinHttpSetTimeouts", functions.setTimeouts) &&
                        findFunction(library, "WinHttpSetOption", functions.setOption) &&
                        findFunction(library, "WinHttpConnect", functions.connect) &&
                        findFunction(library, "WinHttpOpenRequest", functions.openRequest) &&
                        findFunction(library, "WinHttpSendRequest", functions.sendRequest) &&
                        findFunction(library, "WinHttpWriteData", functions.writeData) &&
                        findFunction(library, "WinHttpReceiveResponse", functions.receiveResponse) &&
                        findFunction(library, "WinHttpQueryHeaders", functions.queryHeaders) &&
                        findFunction(library, "WinHttpQueryDataAvailable", functions.queryDataAvailable) &&
                        findFunction(library, "WinHttpReadData", functions.readData) &&
                        findFunction(library, "WinHttpCloseHandle", functions.closeHandle);
        return complete ? &functions : nullptr;
    }();
    return loaded;
}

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
        if (handle_) winHttp()->closeHandle(handle_);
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
    // Every certificate and channel failure WinHTTP names (winhttp.h, 12037 to 12179).
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE: return HttpFailure::Tls;
    default: return HttpFailure::Send;
    }
}

// A wait that failed without a cause of its own after the time-out had passed
// (Wine's WinHTTP reports a silent server as a broken answer, not a time-out)
// was the time-out.
HttpFailure waitFailure(DWORD error, std::chrono::steady_clock::time_point started, std::uint32_t timeoutMs) {
    HttpFailure failure = winHttpFailure(error);
    auto waited = std::chrono::steady_clock::now() - started;
    if (failure == HttpFailure::Send && waited >= std::chrono::milliseconds(timeoutMs) - std::chrono::milliseconds(250))
        return HttpFailure::Timeout;
    return failure;
}

bool offersAutomaticProxy() {
    std::optional<OsVersionNumbers> version = queryOsVersionNumbers();
    return version && (version->major > 6 || (version->major == 6 && version->minor >= 3));
}

// The user's own proxy settings (Internet Options, PAC and WPAD) on Windows 8.1
// and later, which brought them to WinHTTP; elsewhere, or where the system
// refuses them, the machine's WinHTTP setting as before. The version is asked
// first because not every WinHTTP refuses what it does not implement (Wine's
// takes the automatic type and then uses no proxy at all).
HINTERNET openSession(const WinHttpLibrary& http) {
    if (offersAutomaticProxy()) {
        HINTERNET session = http.open(L"CrashReporter/1.0", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                      WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
        if (session) return session;
    }
    return http.open(L"CrashReporter/1.0", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                     WINHTTP_NO_PROXY_BYPASS, 0);
}

} // namespace

HttpResult httpPost(std::string_view url, std::string_view contentType, const RequestBody& body,
                    const NameValueList& headers, std::uint32_t timeoutMs) {
    HttpResult failed;
    failed.failure = HttpFailure::Send;
    const WinHttpLibrary* library = winHttp();
    if (!library) return failed;
    const WinHttpLibrary& http = *library;

    std::wstring wideUrl = toWide(url);
    wchar_t hostName[hostNameUnits] = {};
    wchar_t urlPath[urlPathUnits] = {};
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.lpszHostName = hostName;
    parts.dwHostNameLength = hostNameUnits;
    parts.lpszUrlPath = urlPath;
    parts.dwUrlPathLength = urlPathUnits;
    if (!http.crackUrl(wideUrl.c_str(), static_cast<DWORD>(wideUrl.size()), 0, &parts) ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)) {
        failed.failure = HttpFailure::BadUrl;
        return failed;
    }
    bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

    // Declared in this order so that they close request first, then connection, then session.
    ScopedInternetHandle session(openSession(http));
    if (!session) return failed;
    auto timeout = static_cast<int>(timeoutMs);
    http.setTimeouts(session.get(), timeout, timeout, timeout, timeout);

    ScopedInternetHandle connection(http.connect(session.get(), hostName, parts.nPort, 0));
    if (!connection) return failed;
    ScopedInternetHandle request(http.openRequest(connection.get(), L"POST", urlPath, nullptr, WINHTTP_NO_REFERER,
                                                  WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return failed;
    // The API key must reach only the registered URL: a redirect is an answer, not a hop.
    DWORD disabled = WINHTTP_DISABLE_REDIRECTS;
    if (!http.setOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled)) return failed;
    // The receive time-out bounds each wait for bytes, but not every WinHTTP
    // (Wine's among them) applies it to the wait for the answer's head: this
    // option bounds that wait as a whole, with no thread of our own.
    DWORD headWait = timeoutMs;
    http.setOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headWait, sizeof headWait);

    std::wstring headerText = L"Content-Type: " + toWide(contentType) + L"\r\n";
    for (const auto& [name, value] : headers) headerText += toWide(name) + L": " + toWide(value) + L"\r\n";
    DWORD totalLength = static_cast<DWORD>(body.size());
    if (body.size() > largestTotalLength) {
        headerText += L"Content-Length: " + std::to_wstring(body.size()) + L"\r\n";
        totalLength = WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH;
    }

    auto sendStart = std::chrono::steady_clock::now();
    if (!http.sendRequest(request.get(), headerText.c_str(), static_cast<DWORD>(headerText.size()),
                          WINHTTP_NO_REQUEST_DATA, 0, totalLength, 0)) {
        failed.failure = waitFailure(GetLastError(), sendStart, timeoutMs);
        return failed;
    }
    RequestBodyReader reader(body);
    std::vector<std::byte> piece(static_cast<std::size_t>(std::min<std::uint64_t>(sendPieceBytes, body.size())));
    while (!reader.done()) {
        std::optional<std::size_t> filled = reader.read(piece);
        if (!filled) return failed; // the file part could not be read: the request stays incomplete
        DWORD written = 0;
        if (!http.writeData(request.get(), piece.data(), static_cast<DWORD>(*filled), &written)) {
            failed.failure = winHttpFailure(GetLastError());
            return failed;
        }
        failed.bytesSent += written;
    }
    auto requestEnd = std::chrono::steady_clock::now();
    if (!http.receiveResponse(request.get(), nullptr)) {
        failed.failure = waitFailure(GetLastError(), requestEnd, timeoutMs);
        return failed;
    }

    HttpResult answered;
    answered.bytesSent = failed.bytesSent;
    DWORD status = 0;
    DWORD statusSize = sizeof status;
    if (http.queryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize, WINHTTP_NO_HEADER_INDEX))
        answered.status = static_cast<long>(status);
    const auto window = std::chrono::milliseconds(answerWindowMs);
    for (;;) {
        auto left = window - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                   requestEnd);
        if (left.count() <= 0) {
            answered.bodyCut = true;
            break;
        }
        // No single wait may run past the answer window.
        DWORD wait = static_cast<DWORD>(std::min<long long>(timeoutMs, left.count()));
        http.setOption(request.get(), WINHTTP_OPTION_RECEIVE_TIMEOUT, &wait, sizeof wait);
        DWORD available = 0;
        if (!http.queryDataAvailable(request.get(), &available) || available == 0) break;
        std::size_t room = answerLimitBytes - answered.body.size();
        if (room == 0) {
            answered.bodyCut = true;
            break;
        }
        std::vector<char> buffer(std::min<std::size_t>(available, room), '\0');
        DWORD read = 0;
        if (!http.readData(request.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read)) break;
        answered.body.append(buffer.data(), read);
    }
    return answered;
}

} // namespace crashreporter
