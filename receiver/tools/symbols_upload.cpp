// crashreporter-symbols: uploads a release build's binaries and PDBs to the
// receiver's symbol store.
//   crashreporter-symbols --url <receiver base URL> --token <symbols token> <file or folder>...
// Every PE (by its MZ and PE headers) and PDB (by the MSF 7.0 header) found in the
// files and folders is sent to its place in the store, which it computes from the
// file itself (symbol_paths.h):
//   PUT <url>/symbols/<name>/<identifier>/<name>   Authorization: Bearer <token>
// A HEAD first skips files the store already has; a PUT answered 200 says the same.
// One line per file; the exit status is 1 when any upload failed, 2 on bad usage.
// SSL_CERT_FILE or CURL_CA_BUNDLE names the CA file to trust instead of the system's.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/mapped_file.h"
#include "receiver/processing/pdb_symbols.h"
#include "receiver/processing/pe_image.h"
#include "receiver/processing/symbol_paths.h"

namespace crashreporter {
namespace {

constexpr std::uint64_t maxSymbolFileBytes = 4ull << 30;
constexpr std::size_t maxFilesVisited = 1000000; // a folder walk ends here, whatever it holds
constexpr std::size_t maxAnswerBytes = 64 * 1024;

struct Options {
    std::string url;
    std::string token;
    std::vector<std::filesystem::path> inputs;
};

std::optional<Options> parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        auto value = [&](const std::string& name) -> std::optional<std::string> {
            if (argument.rfind(name + "=", 0) == 0) return argument.substr(name.size() + 1);
            if (argument == name && i + 1 < argc) return std::string(argv[++i]);
            return std::nullopt;
        };
        if (argument == "--url" || argument.rfind("--url=", 0) == 0) {
            auto url = value("--url");
            if (!url) return std::nullopt;
            options.url = *url;
        } else if (argument == "--token" || argument.rfind("--token=", 0) == 0) {
            auto token = value("--token");
            if (!token) return std::nullopt;
            options.token = *token;
        } else if (argument == "--") {
            for (++i; i < argc; ++i) options.inputs.emplace_back(argv[i]);
        } else if (argument.rfind("--", 0) == 0) {
            return std::nullopt;
        } else {
            options.inputs.emplace_back(argument);
        }
    }
    while (!options.url.empty() && options.url.back() == '/') options.url.pop_back();
    if (options.url.empty() || options.token.empty() || options.inputs.empty()) return std::nullopt;
    return options;
}

enum class SymbolFileKind { None, Pe, Pdb };

SymbolFileKind kindOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    char head[msf7MagicSize] = {};
    in.read(head, sizeof head);
    auto got = static_cast<std::size_t>(in.gcount());
    if (hasMsf7Magic(std::as_bytes(std::span(head, got)))) return SymbolFileKind::Pdb;
    if (got >= 2 && head[0] == 'M' && head[1] == 'Z') return SymbolFileKind::Pe;
    return SymbolFileKind::None;
}

// The store path of a symbol file, from its own bytes; an error text otherwise.
struct StorePath {
    std::string path;
    std::string error;
};

StorePath storePathOf(const std::filesystem::path& file, SymbolFileKind kind, std::span<const std::byte> bytes) {
    std::string name = file.filename().string();
    std::optional<std::string> path;
    if (kind == SymbolFileKind::Pdb) {
        auto identity = readPdbIdentity(bytes);
        if (!identity.error.empty()) return {{}, identity.error};
        path = pdbSymbolPath(name, identity.identity);
    } else {
        auto identity = readPeIdentity(bytes);
        if (!identity) return {{}, "not a PE image (headers missing or outside the file)"};
        path = peSymbolPath(name, *identity);
    }
    if (!path) return {{}, "a file name the store cannot hold"};
    return {*path, {}};
}

// Percent-encodes everything but RFC 3986's unreserved characters and '/'.
std::string encodePath(const std::string& path) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += digits[c >> 4];
            encoded += digits[c & 0xF];
        }
    }
    return encoded;
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Transfer {
    std::span<const std::byte> body;
    std::size_t sent = 0;
    std::string answer;
};

std::size_t readBody(char* buffer, std::size_t size, std::size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    std::size_t chunk = std::min(size * count, transfer.body.size() - transfer.sent);
    std::memcpy(buffer, transfer.body.data() + transfer.sent, chunk);
    transfer.sent += chunk;
    return chunk;
}

std::size_t keepAnswer(char* data, std::size_t size, std::size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    std::size_t bytes = size * count;
    if (transfer.answer.size() < maxAnswerBytes)
        transfer.answer.append(data, std::min(bytes, maxAnswerBytes - transfer.answer.size()));
    return bytes;
}

struct Answer {
    long status = 0;   // 0: no answer
    std::string error; // curl's reason when there was none
    std::string body;
};

// One request; the body is sent only for a PUT.
Answer send(const std::string& method, const std::string& url, const std::string& token,
            std::span<const std::byte> body) {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return {0, "cannot start libcurl", {}};
    std::string authorization = "Authorization: Bearer " + token;
    std::unique_ptr<curl_slist, HeaderListDeleter> headers(curl_slist_append(nullptr, authorization.c_str()));
    // The body goes at once, without waiting for "100 Continue".
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
    headers.reset(curl_slist_append(headers.release(), "Content-Type: application/octet-stream"));
    Transfer transfer{body, 0, {}};
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 30L);
    // libcurl reads no environment for its CA file; the conventional variables
    // name one (a private CA, a test's own certificate), as for the uploader.
    for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
        const char* caFile = std::getenv(name);
        if (caFile && *caFile) {
            curl_easy_setopt(handle, CURLOPT_CAINFO, caFile);
            break;
        }
    }
    // A stalled transfer ends: under 1 byte a second for a minute.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, keepAnswer);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    if (method == "HEAD") {
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(handle, CURLOPT_READFUNCTION, readBody);
        curl_easy_setopt(handle, CURLOPT_READDATA, &transfer);
        curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    CURLcode result = curl_easy_perform(handle);
    if (result != CURLE_OK) return {0, curl_easy_strerror(result), {}};
    Answer answer;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.body = std::move(transfer.answer);
    return answer;
}

// The first line of an answer's text, short, for the report line.
std::string firstLine(const std::string& text) {
    std::string line = text.substr(0, text.find_first_of("\r\n"));
    if (line.size() > 200) line.resize(200);
    return line;
}

struct Tally {
    int uploaded = 0, alreadyThere = 0, failed = 0;
};

void uploadFile(const Options& options, const std::filesystem::path& file, SymbolFileKind kind, Tally& tally) {
    auto mapped = MappedFile::open(file, maxSymbolFileBytes);
    if (!mapped) {
        std::printf("failed %s: cannot read it, or it is larger than %llu bytes\n", file.c_str(),
                    static_cast<unsigned long long>(maxSymbolFileBytes));
        ++tally.failed;
        return;
    }
    auto target = storePathOf(file, kind, mapped->bytes());
    if (!target.error.empty()) {
        std::printf("failed %s: %s\n", file.c_str(), target.error.c_str());
        ++tally.failed;
        return;
    }
    std::string url = options.url + "/" + encodePath(target.path);
    // A store that has the file says so to a HEAD; any other answer leaves it to the PUT.
    auto head = send("HEAD", url, options.token, {});
    if (head.status == 200) {
        std::printf("already there %s %s\n", target.path.c_str(), file.c_str());
        ++tally.alreadyThere;
        return;
    }
    auto put = send("PUT", url, options.token, mapped->bytes());
    if (put.status == 201) {
        std::printf("uploaded %s %s\n", target.path.c_str(), file.c_str());
        ++tally.uploaded;
    } else if (put.status == 200) {
        std::printf("already there %s %s\n", target.path.c_str(), file.c_str());
        ++tally.alreadyThere;
    } else if (put.status == 0) {
        std::printf("failed %s: %s\n", file.c_str(), put.error.c_str());
        ++tally.failed;
    } else {
        std::printf("failed %s: HTTP %ld %s\n", file.c_str(), put.status, firstLine(put.body).c_str());
        ++tally.failed;
    }
}

int run(const Options& options) {
    Tally tally;
    std::size_t visited = 0;
    auto consider = [&](const std::filesystem::path& file, bool named) {
        auto kind = kindOf(file);
        if (kind != SymbolFileKind::None)
            uploadFile(options, file, kind, tally);
        else if (named)
            std::printf("skipped %s: not a PE or PDB\n", file.c_str());
        std::fflush(stdout);
    };
    for (const auto& input : options.inputs) {
        std::error_code error;
        if (std::filesystem::is_directory(input, error)) {
            // Symbolic links are not followed: a link to a parent would make the walk endless.
            std::filesystem::recursive_directory_iterator walk(
                input, std::filesystem::directory_options::skip_permission_denied, error);
            std::vector<std::filesystem::path> files;
            for (; !error && walk != std::filesystem::recursive_directory_iterator(); walk.increment(error)) {
                if (++visited > maxFilesVisited) break;
                if (!walk->is_symlink(error) && walk->is_regular_file(error)) files.push_back(walk->path());
            }
            if (error) {
                std::printf("failed %s: %s\n", input.c_str(), error.message().c_str());
                ++tally.failed;
            }
            std::sort(files.begin(), files.end()); // the same order on every run
            for (const auto& file : files) consider(file, false);
        } else if (std::filesystem::is_regular_file(input, error)) {
            consider(input, true);
        } else {
            std::printf("failed %s: no such file or folder\n", input.c_str());
            ++tally.failed;
        }
    }
    std::printf("%d uploaded, %d already there, %d failed\n", tally.uploaded, tally.alreadyThere, tally.failed);
    return tally.failed == 0 ? 0 : 1;
}

} // namespace
} // namespace crashreporter

int main(int argc, char** argv) {
    auto options = crashreporter::parseOptions(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: crashreporter-symbols --url <receiver URL> --token <symbols token> <file or folder>...\n");
        return 2;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int status = crashreporter::run(*options);
    curl_global_cleanup();
    return status;
}
