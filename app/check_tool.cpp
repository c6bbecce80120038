/*
 * Runs the check tool. runCheckTool reads the arguments and hands off to one of two modes.
 * checkMachine runs a read-only CrashReporter pass and prints its report, as tables or as JSON,
 * followed by name warnings for every registration. checkDump opens one minidump and lists its
 * modules, with whether the crashing stack points into each; given a name, it also shows which
 * modules the name matches and the verdict judgeMinidump gives. Tables are vectors of string rows
 * that printTable pads column by column. An exception from either mode is printed to `errors` and
 * still gives checkToolRan.
 */
#include "app/check_tool.h"

#include <algorithm>
#include <cinttypes>
#include <map>
#include <set>

#include "app/crash_reporter.h"
#include "config/plugin_registrations.h"
#include "dumps/crashing_stack.h"
#include "dumps/minidump_inspection.h"
#include "dumps/minidump_source.h"
#include "platform/file_system.h"
#include "platform/known_folders.h"
#include "platform/wide_text.h"

namespace crashreporter {
namespace {

constexpr char usageText[] =
    "usage: crashreporter-check [--json]\n"
    "       crashreporter-check --dump FILE [--name NAME]\n"
    "\n"
    "Without arguments: what the next run of the crash reporter would do on this machine,\n"
    "read-only (nothing is uploaded, nothing is written): the settings, the registrations,\n"
    "every dump judged for every registration, and what would be uploaded. --json prints\n"
    "the same as JSON, in the form of the run report.\n"
    "--dump FILE lists a dump's modules and which of them the crashing thread's stack\n"
    "points into; with --name NAME also which modules NAME matches and the verdict.\n";

// Lowercases ASCII letters only. Bytes of UTF-8 sequences pass through unchanged, so matching
// ignores case for ASCII alone.
std::string folded(std::string_view text) {
    std::string result(text);
    for (char& byte : result)
        if (byte >= 'A' && byte <= 'Z') byte = static_cast<char>(byte - 'A' + 'a');
    return result;
}

std::string display(const std::filesystem::path& path) { return utf8PathText(path); }

// A module name as the dump table shows it: at most this many bytes, so that a
// crafted dump cannot make the output grow faster than the file.
constexpr std::size_t shownNameBytes = 300;

// Cuts at shownNameBytes and then steps back over continuation bytes (10xxxxxx), so the cut index
// lands on the lead byte of a sequence and resize drops that whole sequence. For example, a
// 400-byte name whose byte 300 continues a sequence is cut at 299 or earlier, then ends in "...
// (400 bytes in all)".
std::string shownName(std::string name) {
    if (name.size() <= shownNameBytes) return name;
    std::size_t whole = name.size();
    std::size_t cut = shownNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut; // not inside a UTF-8 sequence
    name.resize(cut);
    name += "... (" + std::to_string(whole) + " bytes in all)";
    return name;
}

void printRow(std::FILE* out, const std::vector<std::string>& cells, const std::vector<std::size_t>& widths) {
    std::string line = "  ";
    for (std::size_t i = 0; i < cells.size(); ++i) {
        line += cells[i];
        // Every cell but the last is padded to its column's width plus two spaces. The last cell
        // gets no padding, so lines never end in blanks.
        if (i + 1 < cells.size()) line.append(widths[i] > cells[i].size() ? widths[i] - cells[i].size() + 2 : 2, ' ');
    }
    std::fprintf(out, "%s\n", line.c_str());
}

void printTable(std::FILE* out, const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        // Rows can hold different numbers of cells, such as a one-cell placeholder row, so widths
        // grows to the longest row. A placeholder's text also widens the first column.
        widths.resize(std::max(widths.size(), row.size()), 0);
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    for (const auto& row : rows) printRow(out, row, widths);
}

// Warnings for every registration, from the modules of the dumps on this machine
// and from the folders every module path starts with.
std::map<std::string, std::set<std::string>> collectNameWarnings(const std::vector<PluginInfo>& registrations,
                                                                  const RunReport& report) {
    std::map<std::string, std::set<std::string>> warnings;
    // The profile folder builds a sample module path below it, so a name matching the profile part
    // is reported even when no dump shows it.
    std::string profile = utf8PathText(knownFolderPath(KnownFolder::UserProfile));
    for (const PluginInfo& plugin : registrations) {
        // Creates an entry for every plugin ID even when no warning follows; checkMachine
        // therefore tests for a non-empty set, not for a non-empty map.
        std::set<std::string>& found = warnings[plugin.pluginID];
        // The places every dump's module paths pass through, checked even with no dump at hand.
        for (const std::string& path : {std::string("C:\\Windows\\System32\\host.exe"), profile + "\\x.dll"})
            if (moduleMatchesPlugin(path, plugin))
                for (std::string& warning : nameWarnings(plugin.name, path, false)) found.insert(warning);
    }
    // A set, so a dump judged for several registrations is opened only once and dumps are visited
    // in sorted path order.
    std::set<std::filesystem::path> dumps;
    for (const DumpVerdictEntry& verdict : report.verdicts) dumps.insert(report.dumpPathOf(verdict));
    for (const std::filesystem::path& dumpPath : dumps) {
        FileMinidumpSource dump;
        // A dump that fails to open, or that yields no module list, adds no warnings and is
        // skipped.
        if (dump.open(dumpPath) != ReadStatus::Read) continue;
        std::optional<std::vector<MinidumpModule>> modules = listMinidumpModules(dump);
        if (!modules) continue;
        for (const PluginInfo& plugin : registrations) {
            for (std::size_t i = 0; i < modules->size(); ++i) {
                const std::string& path = (*modules)[i].name;
                if (!moduleMatchesPlugin(path, plugin)) continue;
                // The first module of the list is taken as the crashed process's executable. The
                // module path is appended to each warning, so the same text from different modules
                // stays distinct.
                for (std::string& warning : nameWarnings(plugin.name, path, i == 0))
                    warnings[plugin.pluginID].insert(warning + " (" + path + ")");
            }
        }
    }
    return warnings;
}

int checkMachine(bool asJson, std::FILE* out) {
    // ReadOnly runs the same judgement as the program's pass; run returns before saving the ledger
    // or writing the run report.
    CrashReporter reporter(PassMode::ReadOnly);
    reporter.run();
    const RunReport& report = reporter.report;
    if (asJson) {
        std::fprintf(out, "%s\n", composeRunReport(report).c_str());
        // The JSON form holds only the run report; name warnings are not printed.
        return checkToolRan;
    }
    std::fprintf(out, "Crash reporter check (read-only: nothing is uploaded or written)\n\n");
    std::fprintf(out, "Uploads: %s\n", report.uploadsOff ? "OFF (switched off in settings.json)" : "on");
    std::vector<std::vector<std::string>> rows;
    for (const SettingsFile& file : report.settingsFiles)
        rows.push_back({file.machineWide ? "machine" : "user", std::string(settingsFileStateText(file.state)),
                        display(file.path)});
    printTable(out, rows);

    std::fprintf(out, "\nLedger: %s (%s)\n", report.ledgerState.c_str(), display(reporter.ledger.path()).c_str());

    std::fprintf(out, "\nCrash-dump folders\n");
    rows.clear();
    for (const CrashDumpFolderEntry& folder : report.crashDumpFolders)
        rows.push_back({folder.exists ? "found" : "missing", display(folder.path)});
    printTable(out, rows);

    std::fprintf(out, "\nRegistrations\n");
    // The header row always exists, so a size of one below means there were no data rows.
    rows = {{"VERDICT", "SCOPE", "PLUGIN ID", "FILE"}};
    for (const RegistrationFile& file : report.registrationFiles)
        rows.push_back({std::string(registrationVerdictText(file.verdict)), file.machineWide ? "machine" : "user",
                        file.pluginID.empty() ? "-" : file.pluginID, display(file.path)});
    if (rows.size() == 1) rows.push_back({"(no registration files)"});
    printTable(out, rows);

    std::fprintf(out, "\nDumps\n");
    rows = {{"PLUGIN ID", "VERDICT", "VERSION", "DUMP", "MODULE"}};
    for (const DumpVerdictEntry& verdict : report.verdicts)
        rows.push_back({report.pluginIDOf(verdict), std::string(verdict.reason),
                        verdict.pluginVersion.empty() ? "-" : verdict.pluginVersion, report.dumpTextOf(verdict),
                        verdict.modulePath.empty() ? "-" : verdict.modulePath});
    if (rows.size() == 1) rows.push_back({"(no dumps, or no registrations)"});
    printTable(out, rows);

    std::fprintf(out, "\nThe next run would upload\n");
    rows.clear();
    for (const DumpVerdictEntry& match : report.wouldUpload)
        rows.push_back({report.pluginIDOf(match), match.pluginVersion, report.dumpTextOf(match)});
    // In read-only mode, which this always is, run fills wouldUpload instead of uploads.
    if (rows.empty()) rows.push_back({report.uploadsOff ? "nothing: uploads are switched off" : "nothing"});
    printTable(out, rows);

    // nameWarnings needs each registration's name, read here through loadRegistrations.
    std::vector<PluginInfo> registrations = loadRegistrations();
    std::map<std::string, std::set<std::string>> warnings = collectNameWarnings(registrations, report);
    // The map holds an entry for every registration, so a warning exists only where some set is
    // non-empty.
    bool anyWarning = std::any_of(warnings.begin(), warnings.end(), [](const auto& entry) { return !entry.second.empty(); });
    if (anyWarning) {
        std::fprintf(out, "\nWarnings: a name that matches these catches other vendors' crashes too\n");
        for (const auto& [pluginID, found] : warnings)
            for (const std::string& warning : found) std::fprintf(out, "  %s: %s\n", pluginID.c_str(), warning.c_str());
    }
    return checkToolRan;
}

int checkDump(const std::filesystem::path& dumpPath, const std::string* name, std::FILE* out, std::FILE* errors) {
    FileMinidumpSource dump;
    // An unreadable file is the only case that returns checkToolCannotRead (1); a file that opens
    // but has no module list still returns checkToolRan (0).
    if (dump.open(dumpPath) != ReadStatus::Read) {
        std::fprintf(errors, "crashreporter-check: cannot read %s\n", display(dumpPath).c_str());
        return checkToolCannotRead;
    }
    MinidumpFacts facts = readMinidumpFacts(dump);
    if (!facts.hasModuleList) {
        std::fprintf(out, "%s: not a minidump with a module list\n", display(dumpPath).c_str());
        return checkToolRan;
    }
    CrashingStackMarks marks = markModulesOnCrashingStack(facts, dump);
    const std::vector<bool>& onStack = marks.onStack;
    // A registration made only for matching, holding NAME and filler fields. It is used only when
    // --name was given.
    PluginInfo plugin{name ? *name : std::string(), "check", "-", "-"};
    // Whether NAME matches each distinct name, asked once per name.
    std::vector<signed char> nameMatches(facts.names.size(), -1);
    // Cache indexed by nameIndex: -1 means not asked yet, 0 means no match, 1 means a match.
    // Modules sharing a name are matched only once.
    auto verdictOfName = [&](std::uint32_t index) {
        // The bool result is stored as 0 or 1.
        if (nameMatches[index] < 0) nameMatches[index] = moduleMatchesPlugin(wideToUtf8(facts.names[index]), plugin);
        return nameMatches[index] == 1;
    };
    std::vector<std::vector<std::string>> rows = {{"BASE", "SIZE", "VERSION", "ON STACK"}};
    if (name) rows[0].push_back("MATCHES");
    rows[0].push_back("PATH");
    // Each distinct name is shown once, cut to shownNameBytes; a module whose name
    // an earlier one has shows that module's row instead.
    std::vector<std::size_t> firstRowOfName(facts.names.size(), 0);
    for (std::size_t i = 0; i < facts.modules.size(); ++i) {
        const MinidumpModuleRecord& module = facts.modules[i];
        std::string path;
        // Zero means the name has not been shown yet, so row numbers are stored one-based and
        // count modules without the header. For example, module i = 2 stores 3, and later modules
        // with that name print "(the name of row 3)".
        if (firstRowOfName[module.nameIndex] == 0) {
            firstRowOfName[module.nameIndex] = i + 1;
            path = shownName(wideToUtf8(facts.names[module.nameIndex]));
        } else {
            path = "(the name of row " + std::to_string(firstRowOfName[module.nameIndex]) + ")";
        }
        char base[32];
        char size[16];
        // 16 hex digits for the base and 8 for the size; the 32- and 16-byte buffers hold the 18
        // and 10 characters plus the terminator.
        std::snprintf(base, sizeof base, "0x%016" PRIx64, module.base);
        std::snprintf(size, sizeof size, "0x%08" PRIx32, module.size);
        // Splits the two 32-bit version words into four 16-bit fields, high half first. For
        // example, versionMS 0x00020005 and versionLS 0x00000003 give 2.5.0.3.
        std::string version = std::to_string(module.versionMS >> 16) + "." + std::to_string(module.versionMS & 0xFFFF) +
                              "." + std::to_string(module.versionLS >> 16) + "." +
                              std::to_string(module.versionLS & 0xFFFF);
        std::vector<std::string> row = {base, size, version, onStack[i] ? "yes" : "-"};
        if (name) row.push_back(verdictOfName(module.nameIndex) ? "yes" : "-");
        row.push_back(path);
        rows.push_back(std::move(row));
    }
    std::fprintf(out, "Modules of %s\n", display(dumpPath).c_str());
    printTable(out, rows);
    // facts.modules may hold fewer records than moduleCount; the missing records are counted but
    // not listed.
    if (facts.modules.size() != facts.moduleCount)
        std::fprintf(out, "  (%u more records whose names lie outside the file)\n",
                     static_cast<unsigned>(facts.moduleCount - facts.modules.size()));
    const char* crash = facts.crash == CrashRecord::Stack          ? "the excepting thread's stack is recorded"
                        : facts.crash == CrashRecord::NoException  ? "no exception record (a dump taken on request)"
                        : facts.crash == CrashRecord::NoThreadList ? "an exception record but no thread list"
                                                                   : "the exception or thread records are damaged";
    std::fprintf(out, "Crash record: %s\n", crash);
    if (!marks.complete)
        std::fprintf(out, "(the images overlap as in no real process: ON STACK may miss some modules)\n");
    if (name) {
        // The verdict comes from judgeMinidump on the same facts and plugin, separately from the
        // per-name matches in the table.
        DumpVerdict verdict = judgeMinidump(facts, dump, plugin);
        std::fprintf(out, "\nVerdict for name \"%s\": %s (%s)", name->c_str(), std::string(dumpReasonText(verdict.reason)).c_str(),
                     verdict.involved() ? "would be uploaded" : "not uploaded");
        if (!verdict.pluginVersion.empty())
            std::fprintf(out, ", version %s, module %s", verdict.pluginVersion.c_str(),
                         shownName(verdict.modulePath).c_str());
        std::fprintf(out, "\n");
        std::set<std::string> warnings;
        // Once per distinct name; the host's executable is the first module's.
        std::vector<bool> warned(facts.names.size(), false);
        for (std::size_t i = 0; i < facts.modules.size(); ++i) {
            std::uint32_t index = facts.modules[i].nameIndex;
            // Skips names the given name does not match, and names already warned about. The first
            // module is looked at first, so it is the one checked as the host executable.
            if ((warned[index] && i != 0) || !verdictOfName(index)) continue;
            warned[index] = true;
            std::string path = wideToUtf8(facts.names[index]);
            // The set prints identical warning lines once each, in sorted order.
            for (std::string& warning : nameWarnings(*name, path, i == 0))
                warnings.insert(warning + " (" + shownName(path) + ")");
        }
        for (const std::string& warning : warnings) std::fprintf(out, "Warning: %s\n", warning.c_str());
    }
    return checkToolRan;
}

} // namespace

std::vector<std::string> nameWarnings(std::string_view pluginName, std::string_view modulePath, bool isHostExecutable) {
    std::vector<std::string> warnings;
    std::string name = folded(pluginName);
    std::string path = folded(modulePath);
    // An empty name is reported at once, since find of an empty string succeeds at 0 in every
    // path.
    if (name.empty()) {
        warnings.push_back("an empty name matches every module, the host's own first");
        return warnings;
    }
    // Only the first occurrence of the name is used for the user-profile test below.
    std::size_t at = path.find(name);
    if (at == std::string::npos) return warnings;
    // Both separators are checked, so backslash paths and slash paths are caught alike.
    if (path.find("\\windows\\") != std::string::npos || path.find("/windows/") != std::string::npos)
        warnings.push_back("the name matches a module of the Windows folder");
    if (isHostExecutable) warnings.push_back("the name matches the host's own executable");
    // "C:\Users\<someone>\": a name found inside this part matches every module loaded from a user's profile.
    for (std::string_view users : {"\\users\\", "/users/", "/home/"}) {
        std::size_t start = path.find(users);
        if (start == std::string::npos) continue;
        std::size_t segmentEnd = path.find_first_of("\\/", start + users.size());
        if (segmentEnd != std::string::npos && at < segmentEnd) {
            warnings.push_back("the name matches the user-profile part of module paths");
            break;
        }
    }
    // Only a folder of the path holds it, never the module's own file name.
    std::size_t fileName = path.find_last_of("\\/");
    if (fileName != std::string::npos && path.find(name, fileName + 1) == std::string::npos &&
        warnings.empty())
        warnings.push_back("the name matches only a folder of the path, not the module's file name");
    return warnings;
}

int runCheckTool(const std::vector<std::filesystem::path>& arguments, std::FILE* out, std::FILE* errors) {
    bool asJson = false;
    std::optional<std::filesystem::path> dumpPath;
    std::optional<std::string> name;
    // A --dump or --name given as the last argument has no value, so it falls to the final branch
    // and is rejected. A repeated --dump or --name replaces the earlier one.
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        // Each argument is compared as UTF-8 text, so options match the same way on both
        // platforms.
        std::string argument = utf8PathText(arguments[i]);
        if (argument == "--json") {
            asJson = true;
        } else if (argument == "--dump" && i + 1 < arguments.size()) {
            dumpPath = arguments[++i];
        } else if (argument == "--name" && i + 1 < arguments.size()) {
            name = utf8PathText(arguments[++i]);
        } else if (argument == "--help" || argument == "-h") {
            std::fprintf(out, "%s", usageText);
            return checkToolRan;
        } else {
            std::fprintf(errors, "crashreporter-check: I do not understand \"%s\".\n\n%s", argument.c_str(), usageText);
            return checkToolBadArguments;
        }
    }
    // --name requires --dump, and --json cannot be combined with --dump.
    if ((name && !dumpPath) || (asJson && dumpPath)) {
        std::fprintf(errors, "crashreporter-check: --name goes with --dump, and --json without it.\n\n%s", usageText);
        return checkToolBadArguments;
    }
    // An exception is printed to errors, but the exit status stays checkToolRan.
    try {
        if (dumpPath) return checkDump(*dumpPath, name ? &*name : nullptr, out, errors);
        return checkMachine(asJson, out);
    } catch (const std::exception& error) {
        std::fprintf(errors, "crashreporter-check: %s\n", error.what());
        return checkToolRan;
    }
}

} // namespace crashreporter
