#include "upload/http_post.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace crashreporter {
namespace {

// libcurl is loaded on the first upload, not at start: most runs have nothing to
// send, and loading it with its TLS and directory-service libraries (some thirty
// of them, bound at load) costs more than the rest of such a pass.
struct CurlLibrary {
    decltype(&curl_global_init) globalInit = nullptr;
    decltype(&curl_easy_init) easyInit = nullptr;
    decltype(&curl_easy_setopt) easySetopt = nullptr;
    decltype(&curl_easy_perform) easyPerform = nullptr;
    decltype(&curl_easy_getinfo) easyGetinfo = nullptr;
    decltype(&curl_easy_cleanup) easyCleanup = nullptr;
    decltype(&curl_slist_append) slistAppend = nullptr;
    decltype(&curl_slist_free_all) slistFreeAll = nullptr;
};

template <typename Function>
bool findSymbol(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(::dlsym(library, name));
    return function != nullptr;
}

// The loaded and initialised library, or nothing when it is not installed.
const CurlLibrary* curlLibrary() {
    static const std::optional<CurlLibrary> loaded = []() -> std::optional<CurlLibrary> {
        void* library = nullptr;
        for (const char* name : {"libcurl.so.4", "libcurl.4.dylib", "libcurl.so", "libcurl.dylib"}) {
            library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
            if (library) break;
        }
        if (!library) return std::nullopt;
        CurlLibrary curl;
        bool complete = findSymbol(library, "curl_global_init", curl.globalInit) &&
                        findSymbol(library, "curl_easy_init", curl.easyInit) &&
                        findSymbol(library, "curl_easy_setopt", curl.easySetopt) &&
                        findSymbol(library, "curl_easy_perform", curl.easyPerform) &&
                        findSymbol(library, "curl_easy_getinfo", curl.easyGetinfo) &&
                        findSymbol(library, "curl_easy_cleanup", curl.easyCleanup) &&
                        findSymbol(library, "curl_slist_append", curl.slistAppend) &&
                        findSymbol(library, "curl_slist_free_all", curl.slistFreeAll);
        if (!complete || curl.globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) return std::nullopt;
        return curl;
    }();
    return loaded ? &*loaded : nullptr;
}

struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curlLibrary()->easyCleanup(handle); }
};
struct CurlListDeleter {
    void operator()(curl_slist* list) const { curlLibrary()->slistFreeAll(list); }
};

using Clock = std::chrono::steady_clock;

// One transfer's state, shared by the callbacks.
struct Transfer {
    Transfer(const RequestBody& body, std::uint32_t timeoutMs) : reader(body), total(body.size()), timeout(timeoutMs) {}
    RequestBodyReader reader;
    std::uint64_t total;
    std::chrono::milliseconds timeout;
    std::string reply;
    bool replyCut = false;
    bool bodyUnreadable = false;
    bool stalled = false;     // no progress for the time-out: nothing more is waited for
    bool windowEnded = false; // the answer window after the request closed
    Clock::time_point lastProgress = Clock::now();
    std::optional<Clock::time_point> requestEnd;
    curl_off_t sentSoFar = 0;
    curl_off_t receivedSoFar = 0;
};

std::size_t readBody(char* buffer, std::size_t size, std::size_t count, void* state) {
    auto& transfer = *static_cast<Transfer*>(state);
    std::optional<std::size_t> filled = transfer.reader.read(std::span(reinterpret_cast<std::byte*>(buffer), size * count));
    if (!filled) {
        transfer.bodyUnreadable = true;
        return CURL_READFUNC_ABORT;
    }
    return *filled;
}

std::size_t appendReply(char* data, std::size_t size, std::size_t count, void* state) {
    auto& transfer = *static_cast<Transfer*>(state);
    transfer.lastProgress = Clock::now();
    std::size_t room = answerLimitBytes - transfer.reply.size();
    if (size * count > room) {
        // Taking less than was given ends the transfer: the answer is what fits.
        transfer.reply.append(data, room);
        transfer.replyCut = true;
        return room;
    }
    transfer.reply.append(data, size * count);
    return size * count;
}

std::size_t noteHeader(char*, std::size_t size, std::size_t count, void* state) {
    static_cast<Transfer*>(state)->lastProgress = Clock::now();
    return size * count;
}

// libcurl's low-speed limit averages over its window, so a silent server cost
// twice the time-out. This looks at progress itself: any byte sent or received,
// or any header line, restarts the time-out; the answer window starts when the
// last byte of the request has gone.
int watchProgress(void* state, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto& transfer = *static_cast<Transfer*>(state);
    Clock::time_point now = Clock::now();
    if (sent != transfer.sentSoFar || received != transfer.receivedSoFar) {
        transfer.sentSoFar = sent;
        transfer.receivedSoFar = received;
        transfer.lastProgress = now;
    }
    if (!transfer.requestEnd && static_cast<std::uint64_t>(sent) >= transfer.total) {
        transfer.requestEnd = now;
        transfer.lastProgress = now; // the wait for the answer starts here
    }
    if (now - transfer.lastProgress >= transfer.timeout) {
        transfer.stalled = true;
        return 1;
    }
    if (transfer.requestEnd && now - *transfer.requestEnd >= std::chrono::milliseconds(answerWindowMs)) {
        transfer.windowEnded = true;
        return 1;
    }
    return 0;
}

// libcurl reads no environment for its CA file; honour the conventional variables.
const char* caFileOverride() {
    for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
        const char* value = std::getenv(name);
        if (value && *value) return value;
    }
    return nullptr;
}

bool addHeader(std::unique_ptr<curl_slist, CurlListDeleter>& list, const std::string& line) {
    curl_slist* extended = curlLibrary()->slistAppend(list.get(), line.c_str());
    if (!extended) return false;
    list.release();
    list.reset(extended);
    return true;
}

HttpFailure curlFailure(CURLcode code) {
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return HttpFailure::BadUrl;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return HttpFailure::Resolve;
    case CURLE_COULDNT_CONNECT: return HttpFailure::Connect;
    case CURLE_OPERATION_TIMEDOUT: return HttpFailure::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE: return HttpFailure::Tls;
    default: return HttpFailure::Send;
    }
}

} // namespace

HttpResult httpPost(std::string_view url, std::string_view contentType, const RequestBody& body,
                    const NameValueList& headers, std::uint32_t timeoutMs) {
    HttpResult failed;
    failed.failure = HttpFailure::Send;
    const CurlLibrary* library = curlLibrary();
    if (!library) return failed;
    std::unique_ptr<CURL, CurlEasyDeleter> curl(library->easyInit());
    if (!curl) return failed;

    std::string urlText(url);
    std::string scheme = urlText.substr(0, urlText.find(':'));
    for (char& letter : scheme) letter = (letter >= 'A' && letter <= 'Z') ? static_cast<char>(letter - 'A' + 'a') : letter;
    bool secure = scheme == "https";
    if (!secure && scheme != "http") {
        failed.failure = HttpFailure::BadUrl;
        return failed;
    }

    std::unique_ptr<curl_slist, CurlListDeleter> headerList;
    bool headersMade = addHeader(headerList, "Content-Type: " + std::string(contentType));
    for (const auto& [name, value] : headers) headersMade = headersMade && addHeader(headerList, name + ": " + value);
    // Empty values remove what libcurl would add on its own, so the server sees only our headers.
    headersMade = headersMade && addHeader(headerList, "Expect:") && addHeader(headerList, "Accept:");
    if (!headersMade) return failed;

    Transfer transfer(body, timeoutMs);
    CURL* handle = curl.get();
    library->easySetopt(handle, CURLOPT_URL, urlText.c_str());
    library->easySetopt(handle, CURLOPT_PROTOCOLS_STR, secure ? "https" : "http");
    library->easySetopt(handle, CURLOPT_NOSIGNAL, 1L);
    library->easySetopt(handle, CURLOPT_POST, 1L);
    // The body is read piece by piece; with its size given, it goes with a
    // Content-Length, as one piece would.
    library->easySetopt(handle, CURLOPT_READFUNCTION, readBody);
    library->easySetopt(handle, CURLOPT_READDATA, &transfer);
    library->easySetopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // Pieces of 1 MiB instead of libcurl's 64 KiB: a sixteenth of the calls, each
    // one a positional read and a CRC update of the dump's bytes.
    library->easySetopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, 1L << 20);
    library->easySetopt(handle, CURLOPT_HTTPHEADER, headerList.get());
    library->easySetopt(handle, CURLOPT_USERAGENT, httpUserAgent);
    library->easySetopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    library->easySetopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    library->easySetopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* caFile = caFileOverride()) library->easySetopt(handle, CURLOPT_CAINFO, caFile);
    library->easySetopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMs));
    library->easySetopt(handle, CURLOPT_NOPROGRESS, 0L);
    library->easySetopt(handle, CURLOPT_XFERINFOFUNCTION, watchProgress);
    library->easySetopt(handle, CURLOPT_XFERINFODATA, &transfer);
    library->easySetopt(handle, CURLOPT_HEADERFUNCTION, noteHeader);
    library->easySetopt(handle, CURLOPT_HEADERDATA, &transfer);
    library->easySetopt(handle, CURLOPT_WRITEFUNCTION, appendReply);
    library->easySetopt(handle, CURLOPT_WRITEDATA, &transfer);

    CURLcode result = library->easyPerform(handle);
    long status = 0;
    library->easyGetinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t sent = 0;
    library->easyGetinfo(handle, CURLINFO_SIZE_UPLOAD_T, &sent);
    // Once the answer's header has arrived, a failure while reading its body keeps what was read.
    if (!transfer.bodyUnreadable && (result == CURLE_OK || status != 0)) {
        HttpResult answered;
        answered.status = status;
        answered.body = std::move(transfer.reply);
        answered.bodyCut = transfer.replyCut || transfer.windowEnded;
        answered.bytesSent = static_cast<std::uint64_t>(sent);
        return answered;
    }
    failed.bytesSent = static_cast<std::uint64_t>(sent);
    failed.failure = transfer.stalled || transfer.windowEnded ? HttpFailure::Timeout : curlFailure(result);
    return failed;
}

} // namespace crashreporter
