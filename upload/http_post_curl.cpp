#include "upload/http_post.h"

#include <curl/curl.h>
#include <dlfcn.h>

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

std::size_t appendReply(char* data, std::size_t size, std::size_t count, void* reply) {
    static_cast<std::string*>(reply)->append(data, size * count);
    return size * count;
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

HttpResult httpPost(std::string_view url, std::string_view contentType, std::span<const std::byte> body,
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

    std::string reply;
    CURL* handle = curl.get();
    library->easySetopt(handle, CURLOPT_URL, urlText.c_str());
    library->easySetopt(handle, CURLOPT_PROTOCOLS_STR, secure ? "https" : "http");
    library->easySetopt(handle, CURLOPT_NOSIGNAL, 1L);
    library->easySetopt(handle, CURLOPT_POST, 1L);
    library->easySetopt(handle, CURLOPT_POSTFIELDS, body.empty() ? "" : reinterpret_cast<const char*>(body.data()));
    library->easySetopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    library->easySetopt(handle, CURLOPT_HTTPHEADER, headerList.get());
    library->easySetopt(handle, CURLOPT_USERAGENT, httpUserAgent);
    library->easySetopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    library->easySetopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    library->easySetopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* caFile = caFileOverride()) library->easySetopt(handle, CURLOPT_CAINFO, caFile);
    // The one time-out bounds resolving and connecting, and any stretch with no
    // progress while sending or receiving; a large dump on a slow line still goes.
    library->easySetopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMs));
    library->easySetopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    library->easySetopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>((timeoutMs + 999) / 1000));
    library->easySetopt(handle, CURLOPT_WRITEFUNCTION, appendReply);
    library->easySetopt(handle, CURLOPT_WRITEDATA, &reply);

    CURLcode result = library->easyPerform(handle);
    long status = 0;
    library->easyGetinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // Once the answer's header has arrived, a failure while reading its body keeps what was read.
    if (result == CURLE_OK || status != 0) {
        HttpResult answered;
        answered.status = status;
        answered.body = std::move(reply);
        return answered;
    }
    failed.failure = curlFailure(result);
    return failed;
}

} // namespace crashreporter
