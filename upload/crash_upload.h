// The upload of one dump for one plug-in: log line, temporary ZIP, form, POST,
// the answer judged, the ZIP removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/plugin_info.h"
#include "dumps/dump_match.h"
#include "upload/http_post.h"

namespace crashreporter {

inline constexpr std::uint32_t uploadTimeoutMs = 5000;

// What became of one upload. The text forms (uploadResultText) go into the run
// report: keep them stable.
enum class UploadResult {
    Accepted,       // the server answered {"status":"success"}
    NotAccepted,    // an answer arrived, and it was anything else
    NoAnswer,       // no answer: see `failure`
    ZipFailed,      // the temporary ZIP could not be written: nothing was sent
    DumpUnreadable, // the dump's bytes could not all be read: nothing was sent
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
// "Uploading crash log: " with the dump's path first, and "Could not create temp
// zip: " when the ZIP cannot be written. The dump is streamed into a temporary
// ZIP (deflated when the registration's "compression" is "deflate", else
// stored) and the ZIP streamed into the request, so memory does not grow with
// the dump. The server receives the dump's exact bytes (as of its size when it
// was opened), or the upload fails: a dump that cannot be read, shrinks or goes
// away meanwhile is DumpUnreadable.
UploadOutcome uploadCrashDump(const DumpMatch& match, const PluginInfo& plugin);

// The "product" form field: the part of pluginID after its last ".".
std::string productName(std::string_view pluginID);

// True when a server's answer reports success: a JSON object whose "status"
// member is exactly the string "success". The HTTP status plays no part.
bool isSuccessfulAnswer(std::string_view answer);

// The name of try `number` (0, 1, 2, ...) for the ZIP of `dumpPath` in `folder`:
// its stem + ".zip", then stem + "_1.zip", "_2.zip", ...
std::filesystem::path zipCandidatePath(const std::filesystem::path& folder, const std::filesystem::path& dumpPath,
                                       std::size_t number);

// The first free name in `folder` for the ZIP of `dumpPath`: its stem + ".zip",
// then stem + "_1.zip", "_2.zip", ... A name whose existence cannot be told counts as free.
std::filesystem::path chooseZipPath(const std::filesystem::path& folder, const std::filesystem::path& dumpPath);

} // namespace crashreporter
