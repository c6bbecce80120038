#include "upload/crash_upload.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/exclusive_file.h"
#include "platform/file_system.h"
#include "platform/known_folders.h"
#include "json/json_parser.h"
#include "upload/http_post.h"
#include "upload/multipart_body.h"
#include "upload/os_version.h"
#include "upload/zip_archive.h"
#include "upload/zip_writer.h"

namespace crashreporter {
namespace {

// The temporary ZIP: created new, written and read back through one handle,
// then closed and removed on every way out. Only a file this run created is removed.
class TemporaryZip {
public:
    TemporaryZip() = default;
    ~TemporaryZip() {
        file_.close();
        std::error_code ignored;
        if (created_) std::filesystem::remove(path_, ignored);
    }
    TemporaryZip(const TemporaryZip&) = delete;
    TemporaryZip& operator=(const TemporaryZip&) = delete;

    // Tries the names of the ZIP naming rule in order. A name taken by anything
    // (a file, a folder, a link planted there, also one taken after a look) is
    // stepped over; any other failure ends the search at that name.
    CreateStatus create(const std::filesystem::path& folder, const std::filesystem::path& dumpPath) {
        for (std::size_t number = 0;; ++number) {
            path_ = zipCandidatePath(folder, dumpPath, number);
            CreateStatus status = file_.create(path_);
            if (status == CreateStatus::Taken) continue;
            created_ = status == CreateStatus::Created;
            return status;
        }
    }
    ExclusiveFile& file() { return file_; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    bool created_ = false;
    ExclusiveFile file_;
};

// The form's boundary for a ZIP whose bytes hold the fixed delimiter, from one
// more read of the ZIP.
std::optional<std::string> chooseBoundary(
    const std::function<bool(std::uint64_t, std::span<std::byte>)>& readZip, std::uint64_t size) {
    BoundaryChooser chooser;
    std::vector<std::byte> piece(static_cast<std::size_t>(std::min<std::uint64_t>(zipPieceBytes, size)));
    for (std::uint64_t done = 0; done < size;) {
        std::span<std::byte> chunk =
            std::span(piece).first(static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - done)));
        if (!readZip(done, chunk)) return std::nullopt;
        chooser.feed(chunk);
        done += chunk.size();
    }
    return chooser.boundary();
}

void logLine(std::string_view prefix, const std::filesystem::path& path) {
    std::string line(prefix);
    line += narrowPathTextOrUtf8(path);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

} // namespace

std::string productName(std::string_view pluginID) {
    std::size_t lastDot = pluginID.rfind('.');
    return std::string(lastDot == std::string_view::npos ? pluginID : pluginID.substr(lastDot + 1));
}

bool isSuccessfulAnswer(std::string_view answer) {
    JsonValue document = parseJson(answer);
    return document.isObject() && document.get("status").asString() == "success";
}

std::filesystem::path zipCandidatePath(const std::filesystem::path& folder, const std::filesystem::path& dumpPath,
                                       std::size_t number) {
    std::filesystem::path name(dumpPath.filename().stem().native());
    if (number > 0) name += "_" + std::to_string(number);
    name += ".zip";
    return folder / name;
}

std::filesystem::path chooseZipPath(const std::filesystem::path& folder, const std::filesystem::path& dumpPath) {
    for (std::size_t number = 0;; ++number) {
        std::filesystem::path candidate = zipCandidatePath(folder, dumpPath, number);
        std::error_code error;
        bool taken = std::filesystem::exists(std::filesystem::symlink_status(candidate, error));
        if (error || !taken) return candidate;
    }
}

std::string_view uploadResultText(UploadResult result) {
    switch (result) {
    case UploadResult::Accepted: return "accepted";
    case UploadResult::NotAccepted: return "not-accepted";
    case UploadResult::NoAnswer: return "no-answer";
    case UploadResult::ZipFailed: return "zip-failed";
    case UploadResult::DumpUnreadable: return "dump-unreadable";
    }
    return "no-answer";
}

UploadOutcome uploadCrashDump(const DumpMatch& match, const PluginInfo& plugin) {
    auto started = std::chrono::steady_clock::now();
    UploadOutcome outcome;
    auto finish = [&](UploadResult result) {
        outcome.result = result;
        outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        return outcome;
    };
    logLine("Uploading crash log: ", match.dumpPath);

    // Only the dump's real bytes are ever sent: one that is gone, locked or
    // unreadable now is offered again on the next run.
    std::optional<ReadOnlyFile> dump;
    dump.emplace();
    if (dump->open(match.dumpPath) != ReadStatus::Read) return finish(UploadResult::DumpUnreadable);

    std::filesystem::path tempFolder;
    try {
        tempFolder = knownFolderPath(KnownFolder::Temp);
    } catch (const std::filesystem::filesystem_error&) {
        return finish(UploadResult::ZipFailed); // no temporary folder: tried again on the next run
    }
    TemporaryZip zip;
    if (zip.create(tempFolder, match.dumpPath) != CreateStatus::Created) {
        logLine("Could not create temp zip: ", zip.path());
        return finish(UploadResult::ZipFailed);
    }

    std::string entryName = narrowPathTextOrUtf8(match.dumpPath.filename());
    ZipMethod method = plugin.compression == "deflate" ? ZipMethod::Deflated : ZipMethod::Stored;
    const std::string fixedDelimiter = multipartDelimiter(multipartBoundary);
    ZipWriteResult written = writeZipStreamed(zip.file(), *dump, entryName, method, fixedDelimiter);
    if (written.status == ZipWriteStatus::SourceFailed) return finish(UploadResult::DumpUnreadable);
    if (written.status != ZipWriteStatus::Written) {
        logLine("Could not create temp zip: ", zip.path());
        return finish(UploadResult::ZipFailed);
    }
    dump.reset(); // held no longer than its bytes are read
    // Bytes read through a handle outlive a deletion: a dump that went away while
    // it was read is not sent, as it would not have been a moment later.
    std::error_code statusError;
    if (!std::filesystem::exists(std::filesystem::status(match.dumpPath, statusError)) || statusError)
        return finish(UploadResult::DumpUnreadable);

    auto readZip = [&zip](std::uint64_t offset, std::span<std::byte> output) {
        return zip.file().readAt(offset, output);
    };
    std::optional<std::string> boundary = std::string(multipartBoundary);
    if (written.watchedOccurs) boundary = chooseBoundary(readZip, written.archiveSize);
    if (!boundary) return finish(UploadResult::ZipFailed);

    NameValueList fields = {
        {"product", productName(plugin.pluginID)},
        {"platform", "win"},
        {"version", match.pluginVersion},
        {"osVersion", osVersionText()},
    };
    std::string prefix = composeFormPrefix(fields, "files", formFileName(narrowPathTextOrUtf8(zip.path().filename())),
                                           "application/zip", *boundary);
    std::string closing = composeFormClosing(*boundary);
    RequestBody body;
    body.head = std::as_bytes(std::span(prefix.data(), prefix.size()));
    body.fileLength = written.archiveSize;
    body.readFile = readZip;
    body.tail = std::as_bytes(std::span(closing.data(), closing.size()));

    HttpResult answer = httpPost(plugin.crashUrl, multipartContentType(*boundary), body,
                                 {{"X-API-Key", plugin.apiKey}}, uploadTimeoutMs);
    outcome.bytesSent = answer.bytesSent;
    if (!answer.answered()) {
        outcome.failure = answer.failure;
        return finish(UploadResult::NoAnswer);
    }
    outcome.httpStatus = answer.status;
    if (isSuccessfulAnswer(answer.body)) return finish(UploadResult::Accepted);
    outcome.answerStart = answer.body.substr(0, answerStartBytes);
    return finish(UploadResult::NotAccepted);
}

} // namespace crashreporter
