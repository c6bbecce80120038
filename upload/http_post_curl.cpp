#include "upload/http_post.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace crashreporter {
namespace {

struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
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
    curl_slist* extended = curl_slist_append(list.get(), line.c_str());
    if (!extended) return false;
    list.release();
    list.reset(extended);
    return true;
}

} // namespace

std::optional<std::string> httpPost(std::string_view url, std::string_view contentType,
                                    std::span<const std::byte> body, const NameValueList& headers,
                                    std::uint32_t timeoutMs) {
    static const bool curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!curlReady) return std::nullopt;
    std::unique_ptr<CURL, CurlEasyDeleter> curl(curl_easy_init());
    if (!curl) return std::nullopt;

    std::string urlText(url);
    std::string scheme = urlText.substr(0, urlText.find(':'));
    for (char& letter : scheme) letter = (letter >= 'A' && letter <= 'Z') ? static_cast<char>(letter - 'A' + 'a') : letter;
    bool secure = scheme == "https";
    if (!secure && scheme != "http") return std::nullopt;

    std::unique_ptr<curl_slist, CurlListDeleter> headerList;
    bool headersMade = addHeader(headerList, "Content-Type: " + std::string(contentType));
    for (const auto& [name, value] : headers) headersMade = headersMade && addHeader(headerList, name + ": " + value);
    // Empty values remove what libcurl would add on its own, so the server sees only our headers.
    headersMade = headersMade && addHeader(headerList, "Expect:") && addHeader(headerList, "Accept:");
    if (!headersMade) return std::nullopt;

    std::string reply;
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, urlText.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, secure ? "https" : "http");
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.empty() ? "" : reinterpret_cast<const char*>(body.data()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(handle, CURLOPT_USERAGENT, httpUserAgent);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* caFile = caFileOverride()) curl_easy_setopt(handle, CURLOPT_CAINFO, caFile);
    // The one time-out bounds resolving and connecting, and any stretch with no
    // progress while sending or receiving; a large dump on a slow line still goes.
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMs));
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>((timeoutMs + 999) / 1000));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, appendReply);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply);

    CURLcode result = curl_easy_perform(handle);
    if (result == CURLE_OK) return reply;
    // Once the answer's header has arrived, a failure while reading its body keeps what was read.
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status != 0) return reply;
    return std::nullopt;
}

} // namespace crashreporter
