#include "upload/crash_upload.h"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "platform/file_system.h"
#include "platform/known_folders.h"
#include "json/json_parser.h"
#include "upload/http_post.h"
#include "upload/multipart_body.h"
#include "upload/os_version.h"
#include "upload/zip_archive.h"

namespace crashreporter {
namespace {

// Removes the temporary ZIP on every way out once the writer was reached.
class ScopedFileRemoval {
public:
    explicit ScopedFileRemoval(std::filesystem::path path) : path_(std::move(path)) {}
    ~ScopedFileRemoval() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    ScopedFileRemoval(const ScopedFileRemoval&) = delete;
    ScopedFileRemoval& operator=(const ScopedFileRemoval&) = delete;

private:
    std::filesystem::path path_;
};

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

std::filesystem::path chooseZipPath(const std::filesystem::path& folder, const std::filesystem::path& dumpPath) {
    std::filesystem::path::string_type stem = dumpPath.filename().stem().native();
    auto candidateName = [&](std::size_t number) {
        std::filesystem::path name(stem);
        if (number > 0) name += "_" + std::to_string(number);
        name += ".zip";
        return folder / name;
    };
    for (std::size_t number = 0;; ++number) {
        std::filesystem::path candidate = candidateName(number);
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

    std::filesystem::path zipPath;
    try {
        zipPath = chooseZipPath(knownFolderPath(KnownFolder::Temp), match.dumpPath);
    } catch (const std::filesystem::filesystem_error&) {
        return finish(UploadResult::ZipFailed); // no temporary folder: tried again on the next run
    }

    ScopedFileRemoval removeZip(zipPath);
    {
        ByteBuffer dumpBytes;
        // Only the dump's real bytes are ever sent: one that is gone, locked or
        // unreadable now is offered again on the next run.
        if (readWholeFile(match.dumpPath, dumpBytes) != ReadStatus::Read) return finish(UploadResult::DumpUnreadable);
        std::string entryName = narrowPathTextOrUtf8(match.dumpPath.filename());
        if (!writeZipArchive(zipPath, entryName, dumpBytes)) {
            logLine("Could not create temp zip: ", zipPath);
            return finish(UploadResult::ZipFailed);
        }
    }

    ByteBuffer zipBytes;
    if (readWholeFile(zipPath, zipBytes) != ReadStatus::Read) return finish(UploadResult::ZipFailed);
    NameValueList fields = {
        {"product", productName(plugin.pluginID)},
        {"platform", "win"},
        {"version", match.pluginVersion},
        {"osVersion", osVersionText()},
    };
    MultipartBody form = buildMultipartBody(fields, "files", narrowPathTextOrUtf8(zipPath.filename()),
                                            "application/zip", zipBytes);
    zipBytes = {};

    HttpResult answer =
        httpPost(plugin.crashUrl, form.contentType, form.body, {{"X-API-Key", plugin.apiKey}}, uploadTimeoutMs);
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
