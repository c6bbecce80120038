#include "upload/crash_upload.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/file_system.h"
#include "platform/known_folders.h"
#include "json/json_parser.h"
#include "upload/http_post.h"
#include "upload/multipart_body.h"
#include "upload/os_version.h"
#include "upload/zip_archive.h"
#include "upload/zip_stream.h"

namespace crashreporter {
namespace {

void logUpload(const std::filesystem::path& path) {
    std::string line("Uploading crash log: ");
    line += loggedPathText(narrowPathTextOrUtf8(path));
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

void replaceAll(std::string& text, std::string_view wanted, std::string_view replacement) {
    if (wanted.empty()) return;
    for (std::size_t at = text.find(wanted); at != std::string::npos; at = text.find(wanted, at + replacement.size()))
        text.replace(at, wanted.size(), replacement);
}

// The form's file name, chosen in the temporary folder. Without one nothing can
// be in the way there, and the dump is sent all the same: no file is written.
std::filesystem::path formZipName(const std::filesystem::path& dumpPath) {
    std::filesystem::path temporaryFolder;
    try {
        temporaryFolder = knownFolderPath(KnownFolder::Temp);
    } catch (const std::filesystem::filesystem_error&) {
        return zipFileName(dumpPath);
    }
    return chooseZipFileName(temporaryFolder, dumpPath);
}

} // namespace

// Any occurrence of "--" + boundary with its suffix is
// shorter than zipSeamBytes, so it lies in the data alone or within that many
// bytes of one of the data's ends.
std::optional<std::string> archiveBoundary(BoundaryChooser& chooser, const ZipPlan& plan) {
    auto join = [&chooser](std::initializer_list<std::span<const std::byte>> parts) {
        chooser.endStretch();
        for (auto part : parts) chooser.feed(part);
    };
    for (const auto& stretchJoin : plan.stretchJoins) join({stretchJoin});
    if (plan.entry.compressedSize <= plan.dataHead.size()) {
        join({plan.localHeader, plan.dataHead, plan.archiveEnd});
    } else {
        join({plan.localHeader, std::span(plan.dataHead).first(zipSeamBytes)});
        join({plan.dataTail, plan.archiveEnd});
    }
    return chooser.boundary();
}

std::string productName(std::string_view pluginID) {
    std::size_t lastDot = pluginID.rfind('.');
    return std::string(lastDot == std::string_view::npos ? pluginID : pluginID.substr(lastDot + 1));
}

bool isSuccessfulAnswer(std::string_view answer) {
    JsonValue document = parseJson(answer);
    return document.isObject() && document.get("status").asString() == "success";
}

std::filesystem::path zipFileName(const std::filesystem::path& dumpPath, std::size_t number) {
    std::filesystem::path name(dumpPath.filename().stem().native());
    if (number > 0) name += "_" + std::to_string(number);
    name += ".zip";
    return name;
}

std::filesystem::path chooseZipFileName(const std::filesystem::path& temporaryFolder,
                                        const std::filesystem::path& dumpPath) {
    for (std::size_t number = 0;; ++number) {
        std::filesystem::path name = zipFileName(dumpPath, number);
        std::error_code error;
        bool taken = std::filesystem::exists(std::filesystem::symlink_status(temporaryFolder / name, error));
        if (error || !taken) return name;
    }
}

std::string loggedPathText(std::string_view path) {
    std::string text;
    text.reserve(path.size());
    for (char byte : path) {
        if (byte == '\r') text += "%0D";
        else if (byte == '\n') text += "%0A";
        else text += byte;
    }
    return text;
}

std::string storedAnswerStart(std::string_view answer, const PluginInfo& plugin) {
    std::string text(answer);
    std::string_view url = plugin.crashUrl;
    std::string_view query;
    if (std::size_t mark = url.find('?'); mark != std::string_view::npos) {
        query = url.substr(mark + 1);
        query = query.substr(0, query.find('#'));
    }
    // The longer first, so that one holding the other is removed whole.
    std::string_view first = plugin.apiKey.size() >= query.size() ? std::string_view(plugin.apiKey) : query;
    std::string_view second = first.data() == plugin.apiKey.data() ? query : std::string_view(plugin.apiKey);
    replaceAll(text, first, "[removed]");
    replaceAll(text, second, "[removed]");
    if (text.size() > answerStartBytes) text.resize(answerStartBytes);
    return text;
}

std::string_view uploadResultText(UploadResult result) {
    switch (result) {
    case UploadResult::Accepted: return "accepted";
    case UploadResult::NotAccepted: return "not-accepted";
    case UploadResult::NoAnswer: return "no-answer";
    case UploadResult::ZipFailed: return "zip-failed";
    case UploadResult::DumpUnreadable: return "dump-unreadable";
    case UploadResult::DumpChanged: return "dump-changed";
    case UploadResult::DumpInUse: return "dump-in-use";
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
    logUpload(match.dumpPath);

    // Opened for readers only: on Windows nobody can write to the dump, or delete
    // it, until its request is done, and a dump still held open for writing is
    // left for the next run. POSIX has no such lock; the stamps and the CRC guard it.
    ReadOnlyFile dump;
    switch (dump.open(match.dumpPath, FileSharing::ReadersOnly)) {
    case ReadStatus::Read: break;
    case ReadStatus::InUse: return finish(UploadResult::DumpInUse);
    case ReadStatus::Missing:
    case ReadStatus::Failed: return finish(UploadResult::DumpUnreadable);
    }
    // Not the bytes that were judged and keyed: the next run judges them anew.
    if (match.inspected && dump.stamp() != *match.inspected) return finish(UploadResult::DumpChanged);

    // Bytes read through a handle outlive a deletion: a dump that went away is
    // not sent, as it would not have been a moment later.
    bool gone = false;
    auto unchanged = [&]() {
        std::error_code statusError;
        if (!std::filesystem::exists(std::filesystem::status(match.dumpPath, statusError)) || statusError) {
            gone = true;
            return false;
        }
        std::optional<FileStamp> now = dump.currentStamp();
        return now && *now == dump.stamp();
    };
    auto failedRead = [&]() {
        if (gone) return finish(UploadResult::DumpUnreadable);
        std::optional<FileStamp> now = dump.currentStamp();
        return finish(now && *now == dump.stamp() ? UploadResult::DumpUnreadable : UploadResult::DumpChanged);
    };

    std::string entryName = narrowPathTextOrUtf8(match.dumpPath.filename());
    ZipMethod method = plugin.compression == "deflate" ? ZipMethod::Deflated : ZipMethod::Stored;
    std::array<BoundaryChooser, zipMostStretches> choosers;
    BoundaryChooser& chooser = choosers[0];
    ZipPlan plan;
    switch (planZipArchive(dump, entryName, method, plan, [&choosers](std::size_t stretch, std::span<const std::byte> piece) {
        choosers[stretch].feed(piece);
    })) {
    case ZipPlanStatus::Planned: break;
    case ZipPlanStatus::TooLarge: return finish(UploadResult::ZipFailed);
    case ZipPlanStatus::SourceFailed: return failedRead();
    }
    if (!unchanged()) return failedRead();
    for (std::size_t k = 1; k < choosers.size(); ++k) chooser.merge(choosers[k]);
    std::optional<std::string> boundary = archiveBoundary(chooser, plan);
    if (!boundary) return finish(UploadResult::ZipFailed);

    NameValueList fields = {
        {"product", productName(plugin.pluginID)},
        {"platform", "win"},
        {"version", match.pluginVersion},
        {"osVersion", osVersionText()},
    };
    std::string prefix = composeFormPrefix(fields, "files", formFileName(narrowPathTextOrUtf8(formZipName(match.dumpPath))),
                                           "application/zip", *boundary);
    std::string closing = composeFormClosing(*boundary);
    ZipArchiveStream archive(dump, plan, unchanged);
    RequestBody body;
    body.head = std::as_bytes(std::span(prefix.data(), prefix.size()));
    body.fileLength = plan.archiveSize();
    body.readFile = [&archive](std::uint64_t offset, std::span<std::byte> output) {
        return archive.read(offset, output);
    };
    body.tail = std::as_bytes(std::span(closing.data(), closing.size()));

    HttpResult answer = httpPost(plugin.crashUrl, multipartContentType(*boundary), body,
                                 {{"X-API-Key", plugin.apiKey}}, uploadTimeoutMs);
    outcome.bytesSent = answer.bytesSent;
    // The request was cut off before its end: whatever the connection says, the dump is why.
    if (archive.status() == ZipStreamStatus::SourceChanged)
        return finish(gone ? UploadResult::DumpUnreadable : UploadResult::DumpChanged);
    if (archive.status() == ZipStreamStatus::SourceFailed) return failedRead();
    if (!answer.answered()) {
        outcome.failure = answer.failure;
        return finish(UploadResult::NoAnswer);
    }
    outcome.httpStatus = answer.status;
    if (isSuccessfulAnswer(answer.body)) return finish(UploadResult::Accepted);
    outcome.answerStart = storedAnswerStart(answer.body, plugin);
    return finish(UploadResult::NotAccepted);
}

} // namespace crashreporter
