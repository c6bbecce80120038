// The pages as the server answers them: the index's queries, the stored dump's
// module list and the rendering in one call per page, with the status. A query
// that fails answers 500 with a short page and a reason for the log; it never
// reads as an empty inbox.
#pragma once

#include <filesystem>
#include <string>

#include "receiver/index/crash_index.h"

namespace crashreporter {

struct PageAnswer {
    int status = 200;
    std::string html;
    std::string logReason; // why a 500 was answered; empty otherwise
};

// The newest crashes the inbox lists under the module lines.
inline constexpr int newestCrashesShown = 50;

PageAnswer answerInboxPage(CrashIndex& index, const std::string& linkToken);

// 404 for an unknown SHA-256; the module list read from the stored dump.
PageAnswer answerCrashPage(CrashIndex& index, const std::filesystem::path& dumpsFolder, const std::string& sha256,
                           const std::string& linkToken);

// The 500 page, for a query that failed, or 503 when the database could not
// be reached (the page may work again shortly); `reason` goes to the log only.
PageAnswer failedPage(const std::string& reason, IndexError kind = IndexError::Failed);

} // namespace crashreporter
