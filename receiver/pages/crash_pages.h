// The receiver's two HTML pages, rendered on the server from the index and the
// stored dump: the inbox (products, then versions, then crashing modules, each
// newest first, and the newest crashes) and one crash with its module list.
// Pure: records in, HTML text out, every recorded text escaped.
#pragma once

#include <string>
#include <vector>

#include "receiver/index/crash_index.h"
#include "receiver/processing/crash_report.h"
#include "receiver/processing/module_list.h"

namespace crashreporter {

// Whatever a dump or the index holds, a page stays under this size: a hostile
// dump can hold millions of module records (40 M fit in a 15 MB ZIP).
inline constexpr std::size_t maxPageBytes = 2'000'000;
// The crash page lists at most this many modules (a real process loads a few
// hundred) and fewer when their rows would pass maxPageBytes; it says how many
// it left out.
inline constexpr std::size_t maxModulesShown = 10'000;
// A module name is shown up to this many UTF-16 units (Windows' MAX_PATH is 260).
inline constexpr std::size_t maxModuleNameUnitsShown = 520;
// Any other recorded text is shown up to this many bytes.
inline constexpr std::size_t maxTextBytesShown = 1024;
// The inbox shows at most this many module lines.
inline constexpr int maxInboxLines = 2'000;

// `token` is carried into the links (as ?token=) so a browser that opened the
// page with it can follow them; empty when the page was opened with a header.
std::string renderInboxPage(const std::vector<ModuleSummary>& summaries, const std::vector<StoredCrash>& newest,
                            const std::string& token);

// `modules` come from the stored dump (listModules with maxModulesShown and
// maxModuleNameUnitsShown); nothing when the dump could not be read. `status`
// and `report` are the crash's processing: the call stack, or why there is none.
std::string renderCrashPage(const StoredCrash& crash, const ModuleListing* modules, const std::string& token,
                            const ProcessingStatus* status = nullptr, const CrashReport* report = nullptr);

// A small page for refusals and missing things.
std::string renderMessagePage(const std::string& title, const std::string& message);

// The text shown for an exception code, such as "0xC0000005 EXCEPTION_ACCESS_VIOLATION".
std::string exceptionCodeText(std::uint32_t code);

} // namespace crashreporter
