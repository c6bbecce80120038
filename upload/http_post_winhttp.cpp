#include "upload/http_post.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "platform/os_version.h"

#ifndef WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY
#define WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY 4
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
    decltype(&WinHttpSetStatusCallback) setStatusCallback = nullptr;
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
                        findFunction(library, "WinHttpSetStatusCallback", functions.setStatusCallback) &&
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
// takes the automatic type and then uses no proxy at all). Every session is
// asynchronous: see AsyncRequestState.
HINTERNET openSession(const WinHttpLibrary& http) {
    if (offersAutomaticProxy()) {
        HINTERNET session = http.open(L"CrashReporter/1.0", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                      WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
        if (session) return session;
    }
    return http.open(L"CrashReporter/1.0", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                     WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
}

// WinHTTP's asynchronous mode: each call returns at once and its completion
// arrives through the status callback on one of WinHTTP's threads. The calling
// thread waits for each step with a bound of its own, because a synchronous
// wait is bounded only by WinHTTP's own time-outs, and not every WinHTTP (Wine's
// among them) applies those to the wait for the answer's head.
//
// The state a step's completion writes lives on the heap and is held by two
// owners: the caller, and the callback until the request handle's
// HANDLE_CLOSING, WinHTTP's last word about a handle. So a completion arriving
// after the caller gave up touches live memory, and the buffers handed to
// WinHttpWriteData and WinHttpReadData stay valid until WinHTTP lets them go.
class AsyncRequestState {
public:
    static AsyncRequestState* create() {
        auto* state = new AsyncRequestState;
        if (!state->stepDone_ || !state->closed_) {
            delete state;
            return nullptr;
        }
        return state;
    }

    AsyncRequestState(const AsyncRequestState&) = delete;
    AsyncRequestState& operator=(const AsyncRequestState&) = delete;

    // Drops one owner's hold; the last one frees the state.
    void release() {
        if (owners_.fetch_sub(1) == 1) delete this;
    }

    enum class Step { Completed, Failed, Expired };

    // Waits up to `waitMs` for the step started last; on Failed, error() says why.
    Step await(DWORD waitMs) {
        if (WaitForSingleObject(stepDone_, waitMs) != WAIT_OBJECT_0) return Step::Expired;
        return error_ == ERROR_SUCCESS ? Step::Completed : Step::Failed;
    }
    // Waits up to `waitMs` for WinHTTP to let go of the request handle.
    bool awaitClosed(DWORD waitMs) { return WaitForSingleObject(closed_, waitMs) == WAIT_OBJECT_0; }

    DWORD error() const { return error_; }
    DWORD bytes() const { return bytes_; }
    std::vector<std::byte>& buffer() { return buffer_; }

    static void CALLBACK callback(HINTERNET, DWORD_PTR context, DWORD status, LPVOID information,
                                  DWORD informationLength) {
        auto* state = reinterpret_cast<AsyncRequestState*>(context);
        if (!state) return;
        switch (status) {
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: state->finishStep(ERROR_SUCCESS, 0); break;
        case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
        case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
            state->finishStep(ERROR_SUCCESS, information ? *static_cast<const DWORD*>(information) : 0);
            break;
        // The count read is the information's length (WINHTTP_STATUS_CALLBACK, READ_COMPLETE).
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: state->finishStep(ERROR_SUCCESS, informationLength); break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
            const auto* result = static_cast<const WINHTTP_ASYNC_RESULT*>(information);
            DWORD error = result && result->dwError != ERROR_SUCCESS ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
            state->finishStep(error, 0);
            break;
        }
        case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
            SetEvent(state->closed_);
            state->release();
            break;
        default: break;
        }
    }

private:
    AsyncRequestState()
        : stepDone_(CreateEventW(nullptr, FALSE, FALSE, nullptr)), closed_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~AsyncRequestState() {
        if (stepDone_) CloseHandle(stepDone_);
        if (closed_) CloseHandle(closed_);
    }

    void finishStep(DWORD error, DWORD bytes) {
        error_ = error;
        bytes_ = bytes;
        SetEvent(stepDone_);
    }

    HANDLE stepDone_; // auto-reset: one signal per completed step
    HANDLE closed_;   // manual-reset: the request handle's HANDLE_CLOSING arrived
    DWORD error_ = ERROR_SUCCESS;
    DWORD bytes_ = 0;
    std::vector<std::byte> buffer_;
    std::atomic<int> owners_{2};
};

// Owns the request handle with its asynchronous state. Closing waits a short
// while for HANDLE_CLOSING, so that the connection and session close after the
// request as WinHTTP expects; a WinHTTP still busy past that keeps the state
// alive itself.
class AsyncRequest {
public:
    AsyncRequest(HINTERNET handle, AsyncRequestState* state) : handle_(handle), state_(state) {}
    ~AsyncRequest() {
        winHttp()->closeHandle(handle_);
        state_->awaitClosed(closingWaitMs);
        state_->release();
    }
    AsyncRequest(const AsyncRequest&) = delete;
    AsyncRequest& operator=(const AsyncRequest&) = delete;
    HINTERNET get() const { return handle_; }
    AsyncRequestState& state() { return *state_; }

private:
    static constexpr DWORD closingWaitMs = 2000;
    HINTERNET handle_;
    AsyncRequestState* state_;
};

// The request handle opened with the status callback and its state attached,
// or nothing.
std::optional<HINTERNET> openAsyncRequest(const WinHttpLibrary& http, HINTERNET connection, const wchar_t* path,
                                          bool secure, AsyncRequestState* state) {
    HINTERNET request = http.openRequest(connection, L"POST", path, nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
    if (!request) return std::nullopt;
    auto context = reinterpret_cast<DWORD_PTR>(state);
    if (!http.setOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context) ||
        http.setStatusCallback(request, &AsyncRequestState::callback,
                               WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                               0) == WINHTTP_INVALID_STATUS_CALLBACK) {
        http.closeHandle(request);
        return std::nullopt;
    }
    return request;
}

DWORD millisecondsLeft(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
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
    AsyncRequestState* state = AsyncRequestState::create();
    if (!state) return failed;
    std::optional<HINTERNET> opened = openAsyncRequest(http, connection.get(), urlPath, secure, state);
    if (!opened) {
        // No callback was ever attached: both holds are ours.
        state->release();
        state->release();
        return failed;
    }
    AsyncRequest request(*opened, state);
    AsyncRequestState& step = request.state();
    // The API key must reach only the registered URL: a redirect is an answer, not a hop.
    DWORD disabled = WINHTTP_DISABLE_REDIRECTS;
    if (!http.setOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled)) return failed;

    std::wstring headerText = L"Content-Type: " + toWide(contentType) + L"\r\n";
    for (const auto& [name, value] : headers) headerText += toWide(name) + L": " + toWide(value) + L"\r\n";
    DWORD totalLength = static_cast<DWORD>(body.size());
    if (body.size() > largestTotalLength) {
        headerText += L"Content-Length: " + std::to_wstring(body.size()) + L"\r\n";
        totalLength = WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH;
    }

    // WinHTTP's own time-outs name the failing phase (resolve, connect, send);
    // our bound on a step only backs them up, so it lies past them.
    const DWORD stepBackstopMs = 3 * timeoutMs + 2000;
    auto sendStart = std::chrono::steady_clock::now();
    if (!http.sendRequest(request.get(), headerText.c_str(), static_cast<DWORD>(headerText.size()),
                          WINHTTP_NO_REQUEST_DATA, 0, totalLength, reinterpret_cast<DWORD_PTR>(state))) {
        failed.failure = waitFailure(GetLastError(), sendStart, timeoutMs);
        return failed;
    }
    switch (step.await(stepBackstopMs)) {
    case AsyncRequestState::Step::Completed: break;
    case AsyncRequestState::Step::Failed: failed.failure = waitFailure(step.error(), sendStart, timeoutMs); return failed;
    case AsyncRequestState::Step::Expired: failed.failure = HttpFailure::Timeout; return failed;
    }

    RequestBodyReader reader(body);
    std::vector<std::byte>& piece = step.buffer();
    piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(sendPieceBytes, body.size())));
    while (!reader.done()) {
        std::optional<std::size_t> filled = reader.read(piece);
        if (!filled) return failed; // the file part could not be read: the request stays incomplete
        auto writeStart = std::chrono::steady_clock::now();
        if (!http.writeData(request.get(), piece.data(), static_cast<DWORD>(*filled), nullptr)) {
            failed.failure = winHttpFailure(GetLastError());
            return failed;
        }
        switch (step.await(stepBackstopMs)) {
        case AsyncRequestState::Step::Completed: break;
        case AsyncRequestState::Step::Failed:
            failed.failure = waitFailure(step.error(), writeStart, timeoutMs);
            return failed;
        case AsyncRequestState::Step::Expired: failed.failure = HttpFailure::Timeout; return failed;
        }
        failed.bytesSent += step.bytes();
    }

    // The whole answer, head and body, must arrive within the window after the
    // request's end, and its head within the time-out.
    auto requestEnd = std::chrono::steady_clock::now();
    auto windowEnd = requestEnd + std::chrono::milliseconds(answerWindowMs);
    auto headEnd = std::min(windowEnd, requestEnd + std::chrono::milliseconds(timeoutMs));
    if (!http.receiveResponse(request.get(), nullptr)) {
        failed.failure = waitFailure(GetLastError(), requestEnd, timeoutMs);
        return failed;
    }
    switch (step.await(millisecondsLeft(headEnd))) {
    case AsyncRequestState::Step::Completed: break;
    case AsyncRequestState::Step::Failed: failed.failure = waitFailure(step.error(), requestEnd, timeoutMs); return failed;
    case AsyncRequestState::Step::Expired: failed.failure = HttpFailure::Timeout; return failed;
    }

    HttpResult answered;
    answered.bytesSent = failed.bytesSent;
    DWORD status = 0;
    DWORD statusSize = sizeof status;
    if (http.queryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize, WINHTTP_NO_HEADER_INDEX))
        answered.status = static_cast<long>(status);
    // Each read asks for what has arrived, never more: a WinHTTP read (Wine's)
    // waits until it has every byte asked for.
    std::vector<std::byte>& received = step.buffer();
    for (;;) {
        std::size_t room = answerLimitBytes - answered.body.size();
        if (room == 0) {
            answered.bodyCut = true;
            break;
        }
        if (!http.queryDataAvailable(request.get(), nullptr)) break;
        AsyncRequestState::Step outcome = step.await(millisecondsLeft(windowEnd));
        if (outcome == AsyncRequestState::Step::Expired) {
            answered.bodyCut = true;
            break;
        }
        if (outcome == AsyncRequestState::Step::Failed || step.bytes() == 0) break;
        received.resize(std::min<std::size_t>(step.bytes(), room));
        if (!http.readData(request.get(), received.data(), static_cast<DWORD>(received.size()), nullptr)) break;
        outcome = step.await(millisecondsLeft(windowEnd));
        if (outcome == AsyncRequestState::Step::Expired) {
            answered.bodyCut = true;
            break;
        }
        if (outcome == AsyncRequestState::Step::Failed || step.bytes() == 0) break;
        answered.body.append(reinterpret_cast<const char*>(received.data()),
                             std::min<std::size_t>(step.bytes(), received.size()));
    }
    return answered;
}

} // namespace crashreporter
