/*
 * Renders a processed crash as a debugger shows it: the report's module table with where each
 * module's symbols came from, the registers four to a row, and the stack memory as 8-byte words.
 * Any value that falls inside a report module is also shown as module+offset through
 * moduleOffsetText, which scans the report's module list. Only the module table takes a byte
 * budget; the registers and the stack memory grow with the report's data. renderCrashPage calls
 * these functions in the order modules, registers, stack memory.
 */
#include "receiver/pages/debugger_view.h"

#include "receiver/pages/html_text.h"
#include "receiver/processing/module_file_name.h"

namespace crashreporter {
namespace {

// One row shows one 64-bit word, so a full row can be read as an address.
constexpr std::size_t stackRowBytes = 8;
// Module names are shown as the report cut them.
constexpr std::size_t maxModuleNameBytesShown = 4 * maxReportModuleNameUnits;

std::string mono(const std::string& html) { return "<span class=\"mono\">" + html + "</span>"; }

// "module+0x…" for an address inside a module of the report; empty otherwise.
std::string moduleOffsetText(const CrashReport& report, std::uint64_t address) {
    // A linear scan in which the first module that holds the address wins. The subtraction form
    // avoids overflow, as in the crash page's module rows.
    for (const ReportModule& module : report.modules)
        if (address >= module.base && address - module.base < module.size)
            return moduleFileName(module.name) + "+" + hexAddress(address - module.base);
    return {};
}

// Any value not named here, "missing" among them, falls to the last text.
std::string symbolsHint(const std::string& symbols) {
    if (symbols == "pdb") return "the PDB: functions, files and lines";
    if (symbols == "binary") return "the binary only: unwind data and exports";
    if (symbols == "fetching") return "being fetched from the symbol servers";
    if (symbols == "unreadable") return "the stored PDB cannot be read";
    return "neither the PDB nor the binary is in the store";
}

} // namespace

std::string registersHtml(const CrashReport& report) {
    if (report.registers.empty()) return {};
    std::string html = "<h2>Registers</h2>\n<table id=\"registers\"><tbody>\n";
    // Four registers a row, as a debugger's register window lays them out.
    for (std::size_t i = 0; i < report.registers.size(); i += 4) {
        html += "<tr>";
        // The last row holds fewer than four registers when the count is not a multiple of four.
        for (std::size_t j = i; j < i + 4 && j < report.registers.size(); ++j) {
            const ReportRegister& named = report.registers[j];
            // A register is marked with a module only when its value lies inside one; most data
            // values get no mark.
            std::string where = moduleOffsetText(report, named.value);
            html += "<th>" + escapeHtml(named.name) + "</th><td id=\"register-" + escapeHtml(named.name) + "\">" +
                    mono(hexNumber(named.value, 16)) +
                    (where.empty() ? std::string() : "<br><span class=\"muted mono\">" + escapeHtml(where) + "</span>") +
                    "</td>";
        }
        html += "</tr>\n";
    }
    html += "</tbody></table>\n";
    return html;
}

std::string stackMemoryHtml(const CrashReport& report) {
    // Nothing is shown when the report holds no stack memory or holds an empty block.
    if (!report.stackMemory || report.stackMemory->bytes.empty()) return {};
    const ReportStackMemory& memory = *report.stackMemory;
    std::string html = "<h2>Stack memory</h2>\n<p class=\"muted\">" + std::to_string(memory.bytes.size()) +
                       " bytes the dump holds from the stack pointer up; words that point into a module say where.</p>\n"
                       "<table id=\"stack-memory\"><thead><tr><th>Address</th><th>Bytes</th><th>Value</th>"
                       "<th>Points into</th></tr></thead><tbody>\n";
    for (std::size_t offset = 0; offset < memory.bytes.size(); offset += stackRowBytes) {
        // The last row may be shorter than 8 bytes when the size is not a multiple of 8.
        const std::size_t length = std::min(stackRowBytes, memory.bytes.size() - offset);
        std::span<const std::byte> row(memory.bytes.data() + offset, length);
        std::string bytes;
        for (std::size_t i = 0; i < row.size(); ++i) bytes += (i ? " " : "") + hexBytes(row.subspan(i, 1));
        std::string value, where;
        // Only full rows are read as a word; a short last row shows its bytes with empty Value and
        // Points-into cells.
        if (length == stackRowBytes) {
            std::uint64_t word = 0;
            // The word is built from the last byte down, so byte 0 becomes the lowest byte
            // (little-endian): bytes 10 32 54 76 00 00 00 00 give 0x0000000076543210.
            for (std::size_t i = stackRowBytes; i-- > 0;) word = (word << 8) | std::to_integer<std::uint64_t>(row[i]);
            value = mono(hexNumber(word, 16));
            where = moduleOffsetText(report, word);
        }
        html += std::string(where.empty() ? "<tr>" : "<tr class=\"points-into\">") + "<td>" +
                mono(hexNumber(memory.address + offset, 16)) + "</td><td>" + mono(bytes) + "</td><td>" + value +
                "</td><td>" + (where.empty() ? std::string() : mono(escapeHtml(where))) + "</td></tr>\n";
    }
    html += "</tbody></table>\n";
    return html;
}

std::string reportModulesHtml(const CrashReport& report, const std::vector<std::string>& fetchingSymbols,
                              std::optional<std::uint64_t> faultingAddress, std::size_t budgetBytes) {
    if (report.modules.empty()) return {};
    // The count in the summary includes modulesLeftOut, so it gives the dump's total and not just
    // the rows listed.
    std::string html = "<details id=\"modules-list\" class=\"section\"><summary>Modules <span class=\"muted\">(" +
                       std::to_string(report.modules.size() + report.modulesLeftOut) +
                       ")</span></summary>\n<table id=\"modules\"><thead><tr><th>Name</th><th>Version</th><th>Base</th>"
                       "<th>Size</th><th>Symbols</th></tr></thead><tbody>\n";
    std::size_t shown = 0;
    for (const ReportModule& module : report.modules) {
        // The check runs before each row, so the table can pass budgetBytes by one row.
        if (html.size() >= budgetBytes) break;
        const bool faulting = faultingAddress && *faultingAddress >= module.base && *faultingAddress - module.base < module.size;
        const std::string symbols = moduleSymbolsShown(module, fetchingSymbols);
        // The symbols value also names the CSS class (symbols-pdb and so on), and the style sheet
        // colours only those it lists. The hint goes in unescaped because symbolsHint returns only
        // constant text.
        html += std::string(faulting ? "<tr class=\"faulting\">" : "<tr>") + "<td>" +
                mono(escapeHtmlCut(module.name, maxModuleNameBytesShown)) + "</td><td>" + escapeHtmlCut(module.version, 64) +
                "</td><td>" + mono(hexNumber(module.base, 16)) + "</td><td class=\"number\">" +
                std::to_string(module.size) + "</td><td><span class=\"mark symbols-" + escapeHtml(symbols) + "\" title=\"" +
                symbolsHint(symbols) + "\">" + escapeHtml(symbols) + "</span></td></tr>\n";
        ++shown;
    }
    html += "</tbody></table>\n";
    // Modules left out by the budget are added to those the report already left out.
    const std::uint64_t leftOut = report.modules.size() - shown + report.modulesLeftOut;
    if (leftOut > 0)
        html += "<p id=\"modules-left-out\" class=\"muted\">" + std::to_string(leftOut) + " more modules are not shown.</p>\n";
    html += "</details>\n";
    return html;
}

} // namespace crashreporter
