// The upload of one dump for one plug-in: log line, the ZIP made from the dump
// as it is sent, the form, the POST, the answer judged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/plugin_info.h"
#include "dumps/dump_match.h"
#include "upload/http_post.h"
#include "upload/multipart_body.h"
#include "upload/zip_stream.h"

namespace crashreporter {

inline constexpr std::uint32_t uploadTimeoutMs = 5000;

// What became of one upload. The text forms (uploadResultText) go into the run
// report: keep them stable.
enum class UploadResult {
    Accepted,       // the server answered {"status":"success"}
    NotAccepted,    // an answer arrived, and it was anything else
    NoAnswer,       // no answer: see `failure`
    ZipFailed,      // no ZIP can hold the dump (a name past the format's field): nothing was sent
    DumpUnreadable, // the dump's bytes could not all be read, or it went away: no whole request was sent
    DumpChanged,    // the dump is not as inspection saw it, or changed between its two reads: no whole request was sent
    DumpInUse,      // another process still holds the dump open for writing (Windows): nothing was sent
};

std::string_view uploadResultText(UploadResult result);

struct UploadOutcome {
    UploadResult result = UploadResult::NoAnswer;
    HttpFailure failure = HttpFailure::None; // why no answer arrived
    long httpStatus = 0;                     // when an answer arrived
    std::string answerStart;                 // the answer's first bytes, when not accepted
    std::uint64_t bytesSent = 0;             // request body bytes sent
    double seconds = 0;                      // time taken, from the log line to the judged answer

    bool accepted() const { return result == UploadResult::Accepted; }
};

// How much of a refused answer an outcome keeps.
inline constexpr std::size_t answerStartBytes = 200;

// Uploads the dump of `match` to the plug-in's crash URL with its API key. Writes
// "Uploading crash log: " with the dump's path first (CR and LF in it as %0D and
// %0A, so that a name cannot forge a line). The dump is opened for readers only
// and read twice: once for what the ZIP's headers carry, once into the request
// as the ZIP's data (deflated when the registration's "compression" is
// "deflate", else stored); no file is written and memory does not grow with the
// dump. The server receives a whole request only when both reads gave the same
// bytes and the dump still has the size and last-write time inspection saw;
// otherwise the request is cut off before its last byte, or never started.
UploadOutcome uploadCrashDump(const DumpMatch& match, const PluginInfo& plugin);

// The form's boundary for the archive of `plan`, given a chooser that was fed the
// archive's data (stored or deflated), each of the plan's stretches as a stretch
// of its own: the joins of the stretches with each other, and of the data with
// the local header and the end records, are looked at here.
std::optional<std::string> archiveBoundary(BoundaryChooser& chooser, const ZipPlan& plan);

// Try `number` (0, 1, 2, ...) of the form's file name for a dump: the stem of its
// file name + ".zip", then stem + "_1.zip", "_2.zip", ...
std::filesystem::path zipFileName(const std::filesystem::path& dumpPath, std::size_t number = 0);

// The form's file name for a dump: the first try of zipFileName with no entry of
// that name (file, folder or link, also a dangling one) in `temporaryFolder`, so
// servers see the names they always saw. A name whose existence cannot be told
// counts as free. Only looks: nothing is created.
std::filesystem::path chooseZipFileName(const std::filesystem::path& temporaryFolder,
                                        const std::filesystem::path& dumpPath);

// The "Uploading crash log: " line's path text: CR and LF become %0D and %0A.
std::string loggedPathText(std::string_view path);

// A refused answer as the run report keeps it: every occurrence of the API key
// and of the crash URL's query (after "?", before "#") replaced by "[removed]",
// then cut to answerStartBytes. An echoing server must not put either into a file.
std::string storedAnswerStart(std::string_view answer, const PluginInfo& plugin);

// The "product" form field: the part of pluginID after its last ".".
std::string productName(std::string_view pluginID);

// True when a server's answer reports success: a JSON object whose "status"
// member is exactly the string "success". The HTTP status plays no part.
bool isSuccessfulAnswer(std::string_view answer);


} // namespace crashreporter
