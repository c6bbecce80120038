#include "receiver/http/receiver_server.h"

#include <httplib.h>

#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "dumps/minidump_source.h"
#include "json/json_writer.h"
#include "receiver/processing/crash_facts.h"
#include "receiver/index/crash_index.h"
#include "receiver/pages/crash_pages.h"
#include "receiver/pages/page_answers.h"
#include "receiver/index/index_repair.h"
#include "receiver/store/store_limits.h"
#include "receiver/store/dump_extraction.h"
#include "platform/durable_file.h"
#include "receiver/store/sha256.h"
#include "receiver/http/upload_form.h"

namespace crashreporter {
namespace {

constexpr std::size_t workerThreads = 16;

std::int64_t nowUnixMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A log field with anything but printable ASCII replaced, so a request cannot forge log lines.
std::string printable(std::string_view text, std::size_t limit = 200) {
    std::string output;
    for (char c : text.substr(0, limit)) output += (c >= 0x20 && c < 0x7F) ? c : '?';
    return output;
}

std::string regexLiteral(std::string_view text) {
    std::string output;
    for (char c : text) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) output += '\\';
        output += c;
    }
    return output;
}

// The download's file name: the uploaded dump name cut to harmless characters.
std::string attachmentName(const StoredCrash& crash) {
    std::string name;
    for (char c : crash.dumpName) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                     c == '-' || c == '_';
        name += plain ? c : '_';
    }
    if (name.empty() || name.front() == '.') name = crash.sha256 + ".dmp";
    return name;
}

// cpp-httplib listens with a backlog of 5, fixed when the library was built; a
// burst of uploads (many plug-in hosts restarting after one bad release) would
// then see connections refused or reset. listen() on the bound socket again
// only widens the queue.
class UploadServer : public httplib::Server {
public:
    bool widenListenBacklog(int backlog) { return ::listen(svr_sock_, backlog) == 0; }
};

constexpr int listenBacklog = 1024;

} // namespace

struct CrashReceiver::Impl {
    ReceiverConfig config;
    std::filesystem::path dumpsFolder;
    std::filesystem::path temporaryFolder;
    std::unique_ptr<CrashIndex> index;
    UploadServer server;
    std::mutex logMutex;

    void log(const httplib::Request& request, const httplib::Response& response) {
        std::string line = printable(request.remote_addr) + " " + printable(request.method) + " " +
                           printable(request.path) + " " + std::to_string(response.status);
        // Uploads answer with short JSON; its reason is what an operator wants to see.
        if (request.path == config.path && !response.body.empty()) line += " " + printable(response.body);
        line += "\n";
        std::lock_guard lock(logMutex);
        std::fwrite(line.data(), 1, line.size(), stderr);
    }

    static void answerJson(httplib::Response& response, int status, const std::string& reason) {
        response.status = status;
        if (status == 200) {
            response.set_content("{\"status\":\"success\"}", "application/json");
            return;
        }
        std::string body = "{\"status\":\"error\",\"reason\":";
        writeJsonString(body, reason);
        body += "}";
        response.set_content(body, "application/json");
    }

    void receiveUpload(const httplib::Request& request, httplib::Response& response,
                       const httplib::ContentReader& contentReader);
    void storeUpload(const TemporaryFile& zip, const UploadForm& form, httplib::Response& response);

    // The token from ?token= or "Authorization: Bearer"; empty when neither matches.
    bool authorised(const httplib::Request& request, std::string& linkToken) const;
    void servePage(const httplib::Request& request, httplib::Response& response);
    void serveCrash(const httplib::Request& request, httplib::Response& response);
    void serveDump(const httplib::Request& request, httplib::Response& response);
    void setupRoutes();
};

void CrashReceiver::Impl::receiveUpload(const httplib::Request& request, httplib::Response& response,
                                        const httplib::ContentReader& contentReader) {
    const std::uint64_t limit = config.maxUploadBytes;
    const std::string tooLargeReason = "upload is larger than " + std::to_string(limit) + " bytes";
    std::uint64_t received = 0;
    bool tooLarge = false;

    if (!request.is_multipart_form_data()) {
        // Read and drop the body, so the client sees the answer rather than a reset.
        bool complete = contentReader([&](const char*, std::size_t length) {
            received += length;
            tooLarge = received > limit;
            return !tooLarge;
        });
        if (tooLarge || response.status == 413) return answerJson(response, 413, tooLargeReason);
        (void)complete;
        return answerJson(response, 400, "expected a multipart/form-data body");
    }

    if (!hasRoomForUpload(freeBytesOn(config.storage), config.storeLimits))
        return answerJson(response, 507, "the server's disk is too full to store uploads");
    auto zip = TemporaryFile::create(temporaryFolder, "upload-");
    if (!zip) return answerJson(response, 500, "cannot store the upload");
    const bool apiKeyPresent = request.has_header("X-API-Key");
    UploadForm form(config.products, request.get_header_value("X-API-Key"));
    bool tooManyParts = false;
    bool writeFailed = false;
    // cpp-httplib parses the boundary from Content-Type and streams each part;
    // only the file part's bytes reach the disk, and only when authorised.
    bool complete = contentReader(
        [&](const httplib::MultipartFormData& part) {
            bool isFile = !part.filename.empty() || part.name == uploadFileFieldName;
            tooManyParts = !form.beginPart(part.name, part.filename, isFile);
            return !tooManyParts;
        },
        [&](const char* data, std::size_t length) {
            received += length;
            if (received > limit) {
                tooLarge = true;
                return false;
            }
            if (!form.currentIsFile()) {
                form.addText(std::string_view(data, length));
            } else if (form.fileWanted() &&
                       !zip->file().writeAll(std::as_bytes(std::span(data, length)))) {
                writeFailed = true;
                return false;
            }
            return true;
        });
    if (tooLarge || response.status == 413) return answerJson(response, 413, tooLargeReason);
    if (writeFailed) return answerJson(response, 500, "cannot store the upload");
    if (tooManyParts) return answerJson(response, 400, "too many form parts");
    if (!complete) return answerJson(response, 400, "malformed multipart/form-data body");

    FormVerdict verdict = checkUploadForm(form, apiKeyPresent);
    if (!verdict.accepted()) return answerJson(response, verdict.status, verdict.reason);
    storeUpload(*zip, form, response);
}

void CrashReceiver::Impl::storeUpload(const TemporaryFile& zip, const UploadForm& form, httplib::Response& response) {
    auto dumpFile = TemporaryFile::create(temporaryFolder, "dump-");
    if (!dumpFile) return answerJson(response, 500, "cannot store the upload");
    ExtractedDump dump = extractSingleDump(zip.file(), dumpFile->file(), config.maxDumpBytes,
                                           config.storeLimits.maxExpansionRatio);
    if (!dump.error.empty()) return answerJson(response, dump.storageFailed ? 500 : 400, dump.error);

    FileMinidumpSource source;
    if (source.open(dumpFile->path()) != ReadStatus::Read) return answerJson(response, 500, "cannot read the dump");
    if (!isMinidump(source)) return answerJson(response, 400, "the entry is not a minidump");
    CrashFacts facts = readCrashFacts(source);

    // The file first, durable under its final name; then the row. A crash in
    // between leaves a file without a row, never a row without its file.
    if (!dumpFile->placeAt(dumpsFolder / (dump.sha256 + ".dmp")))
        return answerJson(response, 500, "cannot store the dump");

    StoredCrash crash;
    crash.sha256 = dump.sha256;
    crash.product = form.value("product");
    crash.platform = form.value("platform");
    crash.version = form.value("version");
    crash.osVersion = form.value("osVersion");
    crash.dumpName = dump.entryName;
    crash.dumpSize = dump.size;
    crash.hasException = facts.hasException;
    crash.exceptionCode = facts.exceptionCode;
    crash.exceptionAddress = facts.exceptionAddress;
    if (facts.faultingModule) {
        // The file name alone, so crashes group across machines and user folders.
        crash.moduleName = moduleFileName(facts.faultingModule->name);
        crash.moduleVersion = facts.faultingModule->version;
    }
    crash.firstReceivedMs = crash.lastReceivedMs = nowUnixMs();
    ArrivalResult arrival = index->recordArrival(crash);
    // Not success without the row: 503 tells the uploader to keep the dump and try later.
    if (arrival.error == IndexError::Unavailable) return answerJson(response, 503, "the index cannot be reached");
    if (!arrival) return answerJson(response, 500, "cannot record the crash");
    answerJson(response, 200, {});
}

bool CrashReceiver::Impl::authorised(const httplib::Request& request, std::string& linkToken) const {
    linkToken.clear();
    if (request.has_param("token")) {
        std::string token = request.get_param_value("token");
        if (!constantTimeEquals(token, config.pageToken)) return false;
        linkToken = token;
        return true;
    }
    std::string authorization = request.get_header_value("Authorization");
    constexpr std::string_view bearer = "Bearer ";
    if (authorization.size() <= bearer.size() || authorization.compare(0, bearer.size(), bearer) != 0) return false;
    return constantTimeEquals(std::string_view(authorization).substr(bearer.size()), config.pageToken);
}

namespace {

void setPageHeaders(httplib::Response& response) {
    // The pages show text from uploads: no scripts, no outside resources, no framing.
    response.set_header("Content-Security-Policy",
                        "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; "
                        "frame-ancestors 'none'");
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Referrer-Policy", "no-referrer");
    response.set_header("Cache-Control", "no-store");
}

void refusePage(httplib::Response& response) {
    setPageHeaders(response);
    response.status = 401;
    response.set_header("WWW-Authenticate", "Bearer");
    response.set_content(renderMessagePage("Not authorised", "Open this page with ?token= or a Bearer token."),
                         "text/html; charset=utf-8");
}

void missingPage(httplib::Response& response) {
    setPageHeaders(response);
    response.status = 404;
    response.set_content(renderMessagePage("Not found", "No crash with this SHA-256."), "text/html; charset=utf-8");
}

} // namespace

// The page with its status; a failed query's reason goes to the log.
void sendPage(httplib::Response& response, const PageAnswer& page) {
    if (!page.logReason.empty()) std::fprintf(stderr, "crashreporter-receiver: %s\n", printable(page.logReason).c_str());
    setPageHeaders(response);
    response.status = page.status;
    response.set_content(page.html, "text/html; charset=utf-8");
}

void CrashReceiver::Impl::servePage(const httplib::Request& request, httplib::Response& response) {
    std::string token;
    if (!authorised(request, token)) return refusePage(response);
    sendPage(response, answerInboxPage(*index, token));
}

void CrashReceiver::Impl::serveCrash(const httplib::Request& request, httplib::Response& response) {
    std::string token;
    if (!authorised(request, token)) return refusePage(response);
    sendPage(response, answerCrashPage(*index, dumpsFolder, request.matches[1], token));
}

void CrashReceiver::Impl::serveDump(const httplib::Request& request, httplib::Response& response) {
    std::string token;
    if (!authorised(request, token)) return refusePage(response);
    std::string sha256 = request.matches[1];
    auto lookup = index->find(sha256);
    if (!lookup) return sendPage(response, failedPage("crash query failed: " + lookup.error, lookup.kind));
    const std::optional<StoredCrash>& crash = *lookup;
    auto file = std::make_shared<FileDescriptor>(openForReading(dumpsFolder / (sha256 + ".dmp")));
    auto size = file->isOpen() ? file->size() : std::nullopt;
    if (!crash || !size) return missingPage(response);
    response.set_header("Content-Disposition", "attachment; filename=\"" + attachmentName(*crash) + "\"");
    response.set_header("X-Content-Type-Options", "nosniff");
    // Streamed from the file in pieces; the dump is never held whole.
    response.set_content_provider(
        static_cast<std::size_t>(*size), "application/octet-stream",
        [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            std::vector<std::byte> buffer(std::min<std::size_t>(length, 64 * 1024));
            if (!file->readAt(offset, buffer)) return false;
            return sink.write(reinterpret_cast<const char*>(buffer.data()), buffer.size());
        });
}

void CrashReceiver::Impl::setupRoutes() {
    server.Post(regexLiteral(config.path),
                [this](const httplib::Request& request, httplib::Response& response,
                       const httplib::ContentReader& contentReader) { receiveUpload(request, response, contentReader); });
    server.Get("/", [this](const httplib::Request& request, httplib::Response& response) { servePage(request, response); });
    server.Get("/crash/([0-9a-f]{64})", [this](const httplib::Request& request, httplib::Response& response) {
        serveCrash(request, response);
    });
    server.Get("/crash/([0-9a-f]{64})/dump", [this](const httplib::Request& request, httplib::Response& response) {
        serveDump(request, response);
    });
    // A client that asks before sending (Expect: 100-continue) is refused before
    // it sends a body that could only be thrown away.
    server.set_expect_100_continue_handler([this](const httplib::Request& request, httplib::Response& response) {
        if (request.method != "POST" || request.path != config.path) return 100;
        if (request.get_header_value<std::uint64_t>("Content-Length") > config.maxUploadBytes) {
            answerJson(response, 413, "upload is larger than " + std::to_string(config.maxUploadBytes) + " bytes");
            return 413;
        }
        return 100;
    });
    server.set_logger([this](const httplib::Request& request, const httplib::Response& response) {
        log(request, response);
    });
    server.set_payload_max_length(static_cast<std::size_t>(config.maxUploadBytes));
    server.set_read_timeout(15);
    server.set_write_timeout(15);
    // One request per connection: uploads come one to a connection anyway, and a
    // refused body that was not read to its end must not be read as a next request.
    server.set_keep_alive_max_count(1);
    server.new_task_queue = [] { return new httplib::ThreadPool(workerThreads); };
}

CrashReceiver::CrashReceiver(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CrashReceiver::~CrashReceiver() = default;

std::unique_ptr<CrashReceiver> CrashReceiver::create(const ReceiverConfig& config, std::string& error) {
    auto impl = std::make_unique<Impl>();
    impl->config = config;
    impl->dumpsFolder = config.storage / "dumps";
    impl->temporaryFolder = config.storage / "tmp";
    std::error_code failure;
    std::filesystem::create_directories(impl->dumpsFolder, failure);
    if (!failure) std::filesystem::create_directories(impl->temporaryFolder, failure);
    if (failure) {
        error = "cannot make the storage folders: " + failure.message();
        return nullptr;
    }
    // Whatever is in tmp/ belonged to uploads that never got an answer.
    for (const auto& entry : std::filesystem::directory_iterator(impl->temporaryFolder, failure))
        std::filesystem::remove(entry.path(), failure);
    syncFolder(config.storage);
    IndexLocation indexLocation;
    indexLocation.sqliteFile = config.storage / "index.sqlite3";
    indexLocation.databaseUri = config.database;
    impl->index = openCrashIndex(indexLocation, error);
    if (!impl->index) return nullptr;
    // Dumps stored without their row (the process stopped between the two) are real crashes.
    auto adopted = adoptOrphanDumps(*impl->index, impl->dumpsFolder, error);
    if (!adopted) return nullptr;
    std::fprintf(stderr, "crashreporter-receiver: %zu stored dumps without a row were given one\n", *adopted);
    impl->setupRoutes();
    return std::unique_ptr<CrashReceiver>(new CrashReceiver(std::move(impl)));
}

int CrashReceiver::bind() {
    int port = impl_->config.port;
    if (port == 0) {
        port = impl_->server.bind_to_any_port(impl_->config.host);
    } else if (!impl_->server.bind_to_port(impl_->config.host, port)) {
        port = -1;
    }
    if (port > 0) impl_->server.widenListenBacklog(listenBacklog);
    return port;
}

bool CrashReceiver::run() {
    return impl_->server.listen_after_bind();
}

void CrashReceiver::stop() {
    impl_->server.stop();
}

} // namespace crashreporter
