#include "upload/crash_upload.h"

#include <cstdio>
#include <system_error>

#include "app/crash_reporter.h"
#include "app/file_system.h"
#include "app/known_folders.h"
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

bool CrashReporter::uploadCrashDump(const DumpMatch& match, const PluginInfo& plugin) const {
    logLine("Uploading crash log: ", match.dumpPath);

    std::filesystem::path zipPath;
    try {
        zipPath = chooseZipPath(knownFolderPath(KnownFolder::Temp), match.dumpPath);
    } catch (const std::filesystem::filesystem_error&) {
        return false; // no temporary folder: tried again on the next run
    }

    ScopedFileRemoval removeZip(zipPath);
    {
        ByteBuffer dumpBytes = readFileBytes(match.dumpPath);
        std::string entryName = narrowPathTextOrUtf8(match.dumpPath.filename());
        if (!writeZipArchive(zipPath, entryName, dumpBytes)) {
            logLine("Could not create temp zip: ", zipPath);
            return false;
        }
    }

    ByteBuffer zipBytes = readFileBytes(zipPath);
    NameValueList fields = {
        {"product", productName(plugin.pluginID)},
        {"platform", "win"},
        {"version", match.pluginVersion},
        {"osVersion", osVersionText()},
    };
    MultipartBody form = buildMultipartBody(fields, "files", narrowPathTextOrUtf8(zipPath.filename()),
                                            "application/zip", zipBytes);
    zipBytes = {};

    std::optional<std::string> answer =
        httpPost(plugin.crashUrl, form.contentType, form.body, {{"X-API-Key", plugin.apiKey}}, uploadTimeoutMs);
    return answer && isSuccessfulAnswer(*answer);
}

} // namespace crashreporter
