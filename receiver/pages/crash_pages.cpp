/*
 * Builds the crash page as one HTML string. pageStart opens it with the inline style sheet.
 * renderCrashPage then appends, in order, the heading, the fields table, the group and download
 * links, the call stack, the debugger view, the other threads and, when the report holds no
 * modules, the stored dump's module list. Each section gets its own byte budget as a fraction of
 * maxPageBytes and checks its own HTML's size before each row or thread, then says how many it
 * left out. Recorded text goes through shown or orNone, which escape it and cut it to
 * maxTextBytesShown. Nothing is kept between calls.
 */
#include "receiver/pages/crash_pages.h"

#include <algorithm>
#include <string_view>

#include "receiver/pages/debugger_view.h"
#include "receiver/pages/html_text.h"
#include "receiver/processing/exception_codes.h"
#include "receiver/processing/crash_signature.h"
#include "receiver/processing/exception_codes.h"

namespace crashreporter {
namespace {

// The one style sheet every page inlines through pageStart. The class names here (faulting,
// symbolicated, mark.symbols-*, points-into, left-out) are the ones the renderers below and in
// debugger_view.cpp write, so renaming a class in the code needs its rule renamed here too.
constexpr std::string_view style = R"css(
body { font: 14px/1.45 system-ui, sans-serif; margin: 2em auto; max-width: 70em; padding: 0 1em; color: #1d232a; }
h1 { font-size: 1.5em; } h2 { margin-top: 1.6em; border-bottom: 1px solid #d0d7de; } h3 { color: #57606a; }
table { border-collapse: collapse; width: 100%; margin: .5em 0 1em; }
th, td { text-align: left; padding: .3em .6em; border-bottom: 1px solid #eaeef2; vertical-align: top; }
th { background: #f6f8fa; } td.number { text-align: right; font-variant-numeric: tabular-nums; }
code, .mono { font-family: ui-monospace, monospace; word-break: break-all; }
tr.faulting { background: #fff3cd; } tr.symbolicated { background: #e6f4ea; font-weight: 600; }
.inlined { font-weight: normal; font-size: .9em; padding-left: 1em; } #frames td:nth-child(2) { white-space: nowrap; } a { color: #0550ae; } .muted { color: #57606a; }
.mark { display: inline-block; padding: 0 .45em; margin-right: .3em; border-radius: .8em; font-size: .85em; font-weight: 600; }
.mark.new { background: #ddf4ff; color: #0550ae; } .mark.regressed { background: #ffebe9; color: #a40e26; }
.mark.fixed { background: #dafbe1; color: #116329; } .mark.exports { background: #fff8c5; color: #7d4e00; font-weight: normal; }
#description { font-size: 1.1em; font-weight: 600; } details.thread { margin: .4em 0; } details.thread summary { cursor: pointer; }
.offset { white-space: nowrap; word-break: normal; }
form.filters { display: flex; gap: .8em; align-items: end; flex-wrap: wrap; margin: 1em 0; }
form.filters label { display: flex; flex-direction: column; font-size: .9em; color: #57606a; }
nav.pages { margin: .5em 0 1.5em; } nav.pages a, nav.pages span { margin-right: 1em; }
details.section > summary { font-size: 1.5em; font-weight: 600; margin-top: 1.1em; cursor: pointer; border-bottom: 1px solid #d0d7de; }
.mark.symbols-pdb { background: #dafbe1; color: #116329; } .mark.symbols-binary, .mark.symbols-fetching { background: #fff8c5; color: #7d4e00; }
.mark.symbols-missing, .mark.symbols-unreadable { background: #ffebe9; color: #a40e26; } tr.points-into { background: #f1f8ff; }
)css";

} // namespace

std::string pageStart(const std::string& title) {
    // Only the title is escaped; the style sheet is a constant and goes in as it is.
    std::string html = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                       "<title>" + escapeHtml(title) + "</title><style>";
    html += style;
    html += "</style></head><body>\n";
    return html;
}

std::string linkWithToken(std::string link, const std::string& token) {
    // The token is percent-encoded so that characters such as & or # in it cannot end the query
    // early. The "?" is always added, so `link` must not already carry a query of its own.
    if (!token.empty()) link += "?token=" + percentEncode(token);
    return link;
}

namespace {

// `text` goes in unescaped, so every caller passes HTML it has already escaped. `number` only adds
// the right-aligned, tabular-figures class.
std::string cell(const std::string& text, bool number = false) {
    return std::string(number ? "<td class=\"number\">" : "<td>") + text + "</td>";
}

std::string orNone(const std::string& text) {
    // An empty text shows a muted "(none)" so that a blank cell and an unrecorded field look
    // different; any other text is escaped and cut like shown.
    return text.empty() ? "<span class=\"muted\">(none)</span>" : escapeHtmlCut(text, maxTextBytesShown);
}

std::string shown(const std::string& text) {
    return escapeHtmlCut(text, maxTextBytesShown);
}

// What the page ends with; reserved from the budget before the module rows.
constexpr std::size_t pageEndReserve = 512;

} // namespace

std::string exceptionCodeText(std::uint32_t code) {
    // The name is appended only when findExceptionCode knows the code; an unknown code is shown as
    // its 8-digit hex number alone.
    std::string text = hexNumber(code, 8);
    if (const ExceptionCodeEntry* entry = findExceptionCode(code)) text += " " + std::string(entry->name);
    return text;
}

namespace {

// Inlined calls shown per frame; PDBs record a handful at most.
constexpr std::size_t maxInlinedShown = 16;

std::string sourceText(const std::string& file, std::uint32_t line) {
    if (file.empty()) return {};
    return shown(file) + (line ? ":" + std::to_string(line) : std::string());
}

// The frame's file and line, a link where the PDB's map or the receiver's rules gave one.
std::string sourceLinkHtml(const ReportFrame& frame) {
    std::string text = sourceText(frame.file, frame.line);
    // A link needs both a URL and some text. rel="noreferrer" keeps this page's address, which may
    // carry ?token=, out of the Referer header sent to the source host.
    if (frame.sourceUrl.empty() || text.empty()) return text;
    return "<a class=\"source\" href=\"" + escapeHtml(frame.sourceUrl) + "\" rel=\"noreferrer\">" + text + "</a>";
}

// A frame's function: its name, with a mark when the export table gave it and
// the offset from the function's start, then the calls inlined there.
std::string functionHtml(const ReportFrame& frame) {
    std::string function;
    // The mark sets export-table names apart from PDB names; framesTableHtml also leaves these
    // rows without the symbolicated highlight.
    if (frame.functionFrom == "exports")
        function += "<span class=\"mark exports\" title=\"named from the module's export table: no PDB\">export</span>";
    function += shown(frame.function);
    // The offset is written only for export-named frames and only when it is present and not zero;
    // PDB-named frames never show it.
    if (frame.functionFrom == "exports" && frame.functionOffset && *frame.functionOffset != 0)
        function += " <span class=\"muted mono offset\">+" + hexAddress(*frame.functionOffset) + "</span>";
    // At most maxInlinedShown calls are written per frame; any beyond that are dropped without a
    // count.
    for (std::size_t j = 0; j < frame.inlined.size() && j < maxInlinedShown; ++j) {
        const InlinedCall& call = frame.inlined[j];
        function += "<div class=\"inlined\">inlined: " + shown(call.function) + " <span class=\"muted\">" +
                    sourceText(call.file, call.line) + "</span></div>";
    }
    return function;
}

// Frames as a table, rows added until the HTML passes `budgetBytes`; says how many it left out.
// A deep stack's gap (`leftOut` frames the walk did not keep, after frame
// `leftOutAfter`) is a row of its own, and the frames below it keep their depth.
std::string framesTableHtml(const std::vector<ReportFrame>& frames, std::string_view id, std::size_t budgetBytes,
                            std::uint64_t leftOut = 0, std::size_t leftOutAfter = 0) {
    // `id` is written unescaped; the callers pass only "frames" or an empty string.
    std::string html = "<table";
    if (!id.empty()) html += " id=\"" + std::string(id) + "\"";
    html += "><thead><tr><th>#</th><th>Module and offset</th><th>Function</th>"
            "<th>Source</th><th>Found by</th></tr></thead><tbody>\n";
    std::size_t shownFrames = 0;
    // The budget is checked before each row, so the table can pass budgetBytes by one row.
    // shownFrames rises with i, so after the loop it equals the rows written.
    for (std::size_t i = 0; i < frames.size() && html.size() < budgetBytes; ++i, ++shownFrames) {
        const ReportFrame& frame = frames[i];
        // The gap row goes just before frame `leftOutAfter`. When leftOutAfter is not below
        // frames.size(), no gap row is written.
        if (leftOut > 0 && i == leftOutAfter)
            html += "<tr class=\"left-out\"><td colspan=\"5\" class=\"muted\">" + std::to_string(leftOut) +
                    " frames left out</td></tr>\n";
        // Frames below the gap keep their real depth. With leftOut 100 and leftOutAfter 1024,
        // frames[1024] is numbered 1124.
        const std::uint64_t depth = i + (leftOut > 0 && i >= leftOutAfter ? leftOut : 0);
        // A frame outside every module shows its bare address; otherwise it shows module+offset.
        std::string where = frame.module.empty() ? hexAddress(frame.address)
                                                 : shown(frame.module) + "+" + hexAddress(frame.moduleOffset);
        // Frames named by the maker's symbols stand out; names from a system DLL's exports do not.
        const bool symbolicated = !frame.function.empty() && frame.functionFrom != "exports";
        // Only `trust` is escaped here. functionHtml and sourceLinkHtml return HTML that is
        // already escaped, and escaping it again would show the tags as text.
        html += std::string(symbolicated ? "<tr class=\"symbolicated\">" : "<tr>") +
                cell(std::to_string(depth), true) + cell("<span class=\"mono\">" + where + "</span>") + cell(functionHtml(frame)) +
                cell("<span class=\"mono\">" + sourceLinkHtml(frame) + "</span>") +
                cell(escapeHtml(frame.trust)) + "</tr>\n";
    }
    html += "</tbody></table>\n";
    // The count covers frames left out by the budget only; frames the walk dropped are in the gap
    // row.
    if (shownFrames < frames.size())
        html += "<p class=\"muted\">" + std::to_string(frames.size() - shownFrames) + " more frames are not shown.</p>\n";
    return html;
}

// The result holds a span, so callers insert it as HTML and must not escape it again.
std::string threadTitle(const ReportThread& thread) {
    std::string title = "thread " + std::to_string(thread.id);
    if (!thread.name.empty()) title += " <span class=\"mono\">" + shown(thread.name) + "</span>";
    return title;
}

// The registers, the stack memory and the modules with their symbols, once processed.
std::string debuggerViewHtml(const StoredCrash& crash, const ProcessingStatus* status, const CrashReport* report,
                             const std::vector<std::string>& fetchingSymbols) {
    // Nothing is shown until both the status and the report exist. The faulting address is passed
    // only when the crash recorded an exception, so no module row is highlighted otherwise. The
    // modules get a quarter of maxPageBytes; the registers and the stack memory take no budget.
    if (!status || !report) return {};
    std::optional<std::uint64_t> faulting;
    if (crash.hasException) faulting = crash.exceptionAddress;
    return reportModulesHtml(*report, fetchingSymbols, faulting, maxPageBytes / 4) + registersHtml(*report) +
           stackMemoryHtml(*report);
}

} // namespace

// The other threads, each folded, in the dump's order; bounded like the crashing thread's stack.
std::string otherThreadsHtml(const CrashReport& report, std::size_t budgetBytes) {
    // The other threads are counted first, so a dump whose only thread crashed gets no heading,
    // and the closing note can say how many were left out.
    std::string html;
    std::size_t others = 0;
    for (const ReportThread& thread : report.threads) others += thread.crashed ? 0 : 1;
    if (others == 0) return html;
    html = "<h2>Other threads</h2>\n<div id=\"threads\">\n";
    std::size_t shownThreads = 0;
    for (const ReportThread& thread : report.threads) {
        if (thread.crashed) continue;
        // The check runs before each thread, so a thread is either begun in full or not at all;
        // the crashing thread is skipped and never counted.
        if (html.size() >= budgetBytes) break;
        html += "<details class=\"thread\" id=\"thread-" + std::to_string(thread.id) + "\"><summary>" + threadTitle(thread) +
                " <span class=\"muted\">(" + std::to_string(thread.frames.size()) + " frames)</span></summary>\n";
        // Each thread's table gets what remains of this section's budget. With a budget of
        // 1,500,000 and 1,200,000 bytes written, the table gets 300,000. The min stops the
        // subtraction from wrapping.
        html += framesTableHtml(thread.frames, "", budgetBytes - std::min(budgetBytes, html.size()));
        if (!thread.walkEnding.empty()) html += "<p class=\"muted\">The walk ended: " + shown(thread.walkEnding) + "</p>\n";
        html += "</details>\n";
        ++shownThreads;
    }
    html += "</div>\n";
    if (shownThreads < others)
        html += "<p class=\"muted\">" + std::to_string(others - shownThreads) + " more threads are not shown.</p>\n";
    return html;
}

// The crashing thread's frames, as a debugger's call stack; frames the maker's
// symbols named stand out. Bounded by the walker's 1,024 + 64 frames and the text caps.
std::string callStackHtml(const ProcessingStatus* status, const CrashReport* report, std::size_t budgetBytes,
                          const std::vector<std::string>& fetchingSymbols) {
    std::string html = "<h2>Call stack</h2>\n";
    // One line is written for each thread flagged as crashed; if none is flagged, no line is
    // written.
    if (status && report) {
        for (const ReportThread& thread : report->threads)
            if (thread.crashed) html += "<p id=\"crashed-thread\" class=\"muted\">Crashing thread: " + threadTitle(thread) + "</p>\n";
    }
    // Without a status the state counts as "pending". The reason is read only for "failed", which
    // can only come from a real status, so status is never null there. Any other state without a
    // report, "done" included, shows the "not processed yet" text.
    if (!status || !report) {
        std::string state = status ? status->state : "pending";
        if (state == "failed") {
            html += "<p id=\"processing\" class=\"muted\">Processing failed: " + shown(status->reason) + "</p>\n";
        } else {
            html += "<p id=\"processing\" class=\"muted\">Not processed yet: the stack is walked shortly after "
                    "the upload; reload the page.</p>\n";
        }
        return html;
    }
    // The depth numbering and the gap row come from the report's framesLeftOut and
    // framesLeftOutAfter.
    html += framesTableHtml(report->frames, "frames", budgetBytes, report->framesLeftOut, report->framesLeftOutAfter);
    if (!report->walkEnding.empty()) html += "<p class=\"muted\">The walk ended: " + shown(report->walkEnding) + "</p>\n";
    // The keys are listed in the order given, each escaped and cut.
    if (!fetchingSymbols.empty()) {
        html += "<p id=\"fetching\">Fetching from the symbol servers:";
        for (const std::string& key : fetchingSymbols) html += " <span class=\"mono\">" + shown(key) + "</span>";
        html += ". The crash is processed again when they arrive.</p>\n";
    }
    // This table is written only when the report lists missing files, and after the fetching note.
    if (!report->missingSymbols.empty()) {
        html += "<h2>Missing symbols</h2>\n<p>Upload these files (with <code>crashreporter-symbols</code>) and the "
                "crash is processed again with them.</p>\n<table id=\"missing-symbols\"><thead><tr><th>Module</th>"
                "<th>PDB</th><th>PDB identifier</th><th>Binary</th><th>Binary identifier</th></tr></thead><tbody>\n";
        for (const MissingSymbolFile& missing : report->missingSymbols) {
            // A stored PDB that broke processing is listed too: a new upload of it replaces it.
            std::string unreadable;
            if (!missing.unreadable.empty()) unreadable = "<br><span class=\"muted\">unreadable: " + shown(missing.unreadable) + "</span>";
            html += "<tr>" + cell(shown(missing.module)) + cell("<span class=\"mono\">" + shown(missing.debugFile) + "</span>" + unreadable) +
                    cell("<span class=\"mono\">" + shown(missing.debugId) + "</span>") +
                    cell("<span class=\"mono\">" + shown(missing.codeFile) + "</span>") +
                    cell("<span class=\"mono\">" + shown(missing.codeId) + "</span>") + "</tr>\n";
        }
        html += "</tbody></table>\n";
    }
    return html;
}

// The title shows the first 12 characters of the hash; substr returns a shorter hash whole.
std::string renderCrashPage(const StoredCrash& crash, const ModuleListing* modules, const std::string& token,
                            const ProcessingStatus* status, const CrashReport* report,
                            const std::vector<std::string>& fetchingSymbols) {
    std::string html = pageStart("Crash " + crash.sha256.substr(0, 12));
    html += "<p><a href=\"" + escapeHtml(linkWithToken("/", token)) + "\">&larr; Inbox</a></p>\n";
    // Where in the maker's code: the first frame outside the system, the runtimes and the host.
    std::optional<std::size_t> first = report ? firstCountedFrame(report->frames) : std::nullopt;
    if (first) {
        // In the signature's form, named or not.
        html += "<h1>Crash in <span class=\"mono\">" + shown(signatureFrameText(report->frames[*first])) + "</span></h1>\n";
    } else {
        html += "<h1>Crash in <span class=\"mono\">" + orNone(crash.moduleName) + "</span></h1>\n";
    }
    if (report && !report->exceptionDescription.empty())
        html += "<p id=\"description\">" + shown(report->exceptionDescription) + "</p>\n";
    if (report && report->capturedBy)
        html += "<p id=\"captured-by\">Captured by the plug-in: " +
                shown(report->capturedBy->library + " " + report->capturedBy->version + " in " +
                      report->capturedBy->module) +
                "</p>\n";
    // `valueHtml` goes in unescaped, so each call below escapes its value first; `id` and `label`
    // are constants.
    auto field = [&](const char* id, const char* label, const std::string& valueHtml) {
        html += std::string("<tr><th>") + label + "</th><td id=\"" + id + "\">" + valueHtml + "</td></tr>\n";
    };
    html += "<table id=\"fields\"><tbody>\n";
    field("product", "Product", orNone(crash.product));
    field("version", "Version", orNone(crash.version));
    field("platform", "Platform", orNone(crash.platform));
    field("os-version", "OS version", orNone(crash.osVersion));
    field("exception-code", "Exception code",
          crash.hasException ? escapeHtml(exceptionCodeText(crash.exceptionCode)) : "<span class=\"muted\">(none recorded)</span>");
    // With no exception recorded, the address cell is left empty, while the code cell says "(none
    // recorded)".
    field("exception-address", "Exception address",
          crash.hasException ? "<span class=\"mono\">" + hexNumber(crash.exceptionAddress, 16) + "</span>" : "");
    field("module", "Module", "<span class=\"mono\">" + orNone(crash.moduleName) + "</span>");
    field("module-version", "Module version", orNone(crash.moduleVersion));
    field("dump-name", "Dump name", "<span class=\"mono\">" + shown(crash.dumpName) + "</span>");
    field("dump-size", "Dump size", std::to_string(crash.dumpSize) + " bytes");
    field("sha256", "SHA-256", "<span class=\"mono\">" + escapeHtml(crash.sha256) + "</span>");
    field("first-received", "First received (UTC)", utcTimeText(crash.firstReceivedMs));
    field("last-received", "Last received (UTC)", utcTimeText(crash.lastReceivedMs));
    field("arrivals", "Uploads", std::to_string(crash.arrivals));
    html += "</tbody></table>\n";
    // The group link is written only when groupId is positive. Its text is the escaped signature,
    // or "#" and the id when the signature is empty.
    if (crash.groupId > 0) {
        html += "<p>Group: <a id=\"group\" href=\"" +
                escapeHtml(linkWithToken("/group/" + std::to_string(crash.groupId), token)) + "\"><span class=\"mono\">" +
                (crash.signature.empty() ? "#" + std::to_string(crash.groupId) : shown(crash.signature)) +
                "</span></a></p>\n";
    }
    // A purged dump gets no download link, since there is no file left to serve.
    if (crash.purged) {
        html += "<p id=\"purged\" class=\"muted\">The dump was removed by the server's retention rule; its facts, "
                "counts and call stack are kept.</p>\n";
    } else {
        html += "<p><a id=\"download\" href=\"" +
                escapeHtml(linkWithToken("/crash/" + crash.sha256 + "/dump", token)) + "\" download>Download the dump</a></p>\n";
    }
    // The budgets are half, a quarter and three quarters of maxPageBytes. Each is measured against
    // that section's own HTML, not the whole page.
    html += callStackHtml(status, report, maxPageBytes / 2, fetchingSymbols);
    html += debuggerViewHtml(crash, status, report, fetchingSymbols);
    // The other threads are shown only when the crash has been processed.
    if (status && report) html += otherThreadsHtml(*report, maxPageBytes * 3 / 4);

    // Once processed, the report's module list is shown with the symbols, folded under the frames.
    const bool modulesInReport = status && report && !report->modules.empty();
    // The heading is written here only when the report's list is absent; reportModulesHtml writes
    // its own heading in a summary.
    if (!modulesInReport) html += "<h2>Modules</h2>\n";
    if (modulesInReport) {
        // Shown above, each with its symbols.
    } else if (crash.purged) {
        html += "<p class=\"muted\">The dump is no longer stored, so its module list cannot be shown.</p>\n";
    } else if (!modules || !modules->readable) {
        html += "<p class=\"muted\">The stored dump's module list could not be read.</p>\n";
    } else {
        html += "<table id=\"modules\"><thead><tr><th>Name</th><th>Version</th><th>Base</th><th>Size</th></tr></thead>"
                "<tbody>\n";
        // Rows stop at the page's budget, whatever the names hold.
        const std::size_t rowsEnd = maxPageBytes > html.size() + pageEndReserve ? maxPageBytes - pageEndReserve : 0;
        std::size_t shownCount = 0;
        for (const MinidumpModule& module : modules->modules) {
            // The count cap applies before the size check, so at most maxModulesShown rows are
            // written even when they are small.
            if (shownCount == maxModulesShown) break;
            // Subtracting instead of adding base + size avoids overflow near the top of the
            // address space. With base 0x10000 and size 0x5000, address 0x12345 gives 0x2345,
            // which is below 0x5000, so the row is highlighted.
            bool faulting = crash.hasException && crash.exceptionAddress >= module.base &&
                            crash.exceptionAddress - module.base < module.size;
            std::string row = std::string(faulting ? "<tr class=\"faulting\">" : "<tr>") +
                              cell("<span class=\"mono\">" + escapeHtml(module.name) + "</span>") +
                              cell(shown(module.version)) +
                              cell("<span class=\"mono\">" + hexNumber(module.base, 16) + "</span>") +
                              cell(std::to_string(module.size), true) + "</tr>\n";
            // The whole row is built before the check, so a row is never cut in half; the first
            // row that would pass rowsEnd ends the table.
            if (html.size() + row.size() > rowsEnd) break;
            html += row;
            ++shownCount;
        }
        html += "</tbody></table>\n";
        // The note is measured against recordCount, the dump's own count, which can exceed the
        // rows listed because of the count cap, the byte limit or the listing itself.
        if (shownCount < modules->recordCount) {
            html += "<p id=\"modules-left-out\" class=\"muted\">" +
                    std::to_string(modules->recordCount - shownCount) + " of the dump's " +
                    std::to_string(modules->recordCount) + " module records are not shown.</p>\n";
        }
    }
    html += "</body></html>\n";
    return html;
}

// Both the title and the message are escaped; this page takes no token and has no links.
std::string renderMessagePage(const std::string& title, const std::string& message) {
    return pageStart(title) + "<h1>" + escapeHtml(title) + "</h1><p>" + escapeHtml(message) + "</p></body></html>\n";
}

} // namespace crashreporter
