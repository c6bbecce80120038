#include "receiver/pages/page_answers.h"

#include "dumps/minidump_source.h"
#include "receiver/pages/crash_pages.h"
#include "receiver/processing/module_list.h"
#include "receiver/store/stored_dumps.h"

namespace crashreporter {

PageAnswer failedPage(const std::string& reason, IndexError kind) {
    if (kind == IndexError::Unavailable)
        return {503, renderMessagePage("Try again shortly", "The crash index cannot be reached just now."), reason};
    return {500, renderMessagePage("Server error", "The crash index could not be read; the server's log says why."),
            reason};
}

PageAnswer answerInboxPage(CrashIndex& index, const std::string& linkToken) {
    auto summaries = index.moduleSummaries(maxInboxLines);
    if (!summaries) return failedPage("inbox query failed: " + summaries.error, summaries.kind);
    auto newest = index.newestCrashes(newestCrashesShown);
    if (!newest) return failedPage("inbox query failed: " + newest.error, newest.kind);
    return {200, renderInboxPage(*summaries, *newest, linkToken), {}};
}

PageAnswer answerCrashPage(CrashIndex& index, const std::filesystem::path& dumpsFolder, const std::string& sha256,
                           const std::string& linkToken) {
    auto crash = index.find(sha256);
    if (!crash) return failedPage("crash query failed: " + crash.error, crash.kind);
    if (!crash->has_value()) return {404, renderMessagePage("Not found", "No crash with this SHA-256."), {}};
    auto status = index.processingStatus(sha256);
    if (!status) return failedPage("processing query failed");
    std::optional<CrashReport> report;
    if (status->state == "done") report = parseCrashReportJson(status->processed);
    FileMinidumpSource source;
    if (source.open(storedDumpPath(dumpsFolder, sha256)) != ReadStatus::Read)
        return {200, renderCrashPage(**crash, nullptr, linkToken, &*status, report ? &*report : nullptr), {}};
    ModuleListing modules = listModules(source, maxModulesShown, maxModuleNameUnitsShown);
    return {200, renderCrashPage(**crash, &modules, linkToken, &*status, report ? &*report : nullptr), {}};
}

} // namespace crashreporter
