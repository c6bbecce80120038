// The pages as the server answers them: the index's queries, the stored dump's
// module list and the rendering in one call per page, with the status. A query
// that fails answers 500 with a short page and a reason for the log; it never
// reads as an empty inbox.
#pragma once

#include <filesystem>
#include <string>

#include "receiver/index/crash_index.h"
#include "receiver/processing/source_links.h"

namespace crashreporter {

struct PageAnswer {
    int status = 200;
    std::string html;
    std::string logReason; // why a 500 was answered; empty otherwise
};

// OS versions listed on a group page and in the API.
inline constexpr int osVersionsShown = 50;

// The inbox: one page of groups (query.nowMs set by the caller) and the refusals
// of the last days.
PageAnswer answerInboxPage(CrashIndex& index, const GroupQuery& query, const std::string& linkToken);

// A group's page: 404 for an unknown id; the newest crash's frames, its
// crashes paged. `antiForgery` is the value its "fixed" form sends; `notice` a
// line shown above the form; `status` the answer's status when it is a page
// (400 or 403 when a post was refused, else 200).
PageAnswer answerGroupPage(CrashIndex& index, std::int64_t groupId, const GroupCrashQuery& query, std::int64_t nowMs,
                           const std::string& linkToken, const std::string& antiForgery,
                           const std::string& notice = {}, int status = 200);

// 404 for an unknown SHA-256; the module list read from the stored dump; the
// frames' files linked by `sourceLinks` where the PDBs gave no link.
PageAnswer answerCrashPage(CrashIndex& index, const std::filesystem::path& dumpsFolder, const std::string& sha256,
                           const std::string& linkToken, const std::vector<SourceLinkRule>& sourceLinks = {});

// The 500 page, for a query that failed, or 503 when the database could not
// be reached (the page may work again shortly); `reason` goes to the log only.
PageAnswer failedPage(const std::string& reason, IndexError kind = IndexError::Failed);

} // namespace crashreporter
