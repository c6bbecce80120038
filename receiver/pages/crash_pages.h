// The receiver's crash page, rendered on the server from the index and the
// stored dump: one crash with its call stack and module list, and the parts the
// other pages share (the page's head, the call stack). The inbox and the group
// page are in group_pages.h. Pure: records in, HTML text out, every recorded
// text escaped.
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

// The start of every page: doctype, title, the one inline style sheet.
std::string pageStart(const std::string& title);

// `link` with "?token=" (percent-encoded) when `token` is not empty.
std::string linkWithToken(std::string link, const std::string& token);

// The crashing thread's frames as a table, or why there are none; stops adding
// frames once the HTML passes `budgetBytes` and says how many it left out.
// `fetchingSymbols`: the crash's files being fetched from the symbol servers now.
std::string callStackHtml(const ProcessingStatus* status, const CrashReport* report,
                          std::size_t budgetBytes = maxPageBytes / 2,
                          const std::vector<std::string>& fetchingSymbols = {});

// The crash's other threads, each folded (<details>) with its id, name and
// frames; stops adding threads once the HTML passes `budgetBytes`.
std::string otherThreadsHtml(const CrashReport& report, std::size_t budgetBytes = maxPageBytes / 4);

// `token` is carried into the links (as ?token=) so a browser that opened the
// page with it can follow them; empty when the page was opened with a header.
// `modules` come from the stored dump (listModules with maxModulesShown and
// maxModuleNameUnitsShown); nothing when the dump could not be read. `status`
// and `report` are the crash's processing: the call stack, or why there is none.
std::string renderCrashPage(const StoredCrash& crash, const ModuleListing* modules, const std::string& token,
                            const ProcessingStatus* status = nullptr, const CrashReport* report = nullptr,
                            const std::vector<std::string>& fetchingSymbols = {});

// A small page for refusals and missing things.
std::string renderMessagePage(const std::string& title, const std::string& message);

// The text shown for an exception code, such as "0xC0000005 EXCEPTION_ACCESS_VIOLATION".
std::string exceptionCodeText(std::uint32_t code);

} // namespace crashreporter
