/*
 * Carries out one pass. It records the crash-dump folders and the settings, loads the ledger and
 * scans the registrations. judgeDumps then reads every dump once and returns one verdict per
 * registration. Verdicts that are not involved go straight into the report. Involved ones wait per
 * registration, sharing the dump's key parts, and are then handled registration by registration.
 * Each one is marked already uploaded or uploads off, listed in wouldUpload in read-only mode, or
 * otherwise uploaded. Report lists are held to reportEntryLimit, with counts of what was dropped.
 * Only upload mode saves the ledger and writes the run report.
 */
#include "app/crash_reporter.h"

#include <algorithm>
#include <system_error>

#include "config/plugin_registrations.h"
#include "config/upload_key.h"
#include "config/upload_settings.h"
#include "dumps/crash_dump_folders.h"
#include "dumps/dump_discovery.h"
#include "platform/atomic_file.h"
#include "platform/file_system.h"
#include "upload/crash_upload.h"
#include "upload/os_version.h"

namespace crashreporter {
namespace {

// Keeps the last reportEntryLimit entries, counting the ones let go.
template <typename Entry>
void appendBounded(std::vector<Entry>& entries, Entry entry, std::uint64_t& leftOut) {
    entries.push_back(std::move(entry));
    // Trims only once the list reaches twice the limit, so the erase from the front costs constant
    // amortized time per entry. For a limit L, the push that makes 2L entries drops the oldest L;
    // trimToLimit cuts to exactly L at the end.
    if (entries.size() >= 2 * reportEntryLimit) {
        std::size_t drop = entries.size() - reportEntryLimit;
        entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(drop));
        leftOut += drop;
    }
}

template <typename Entry>
void trimToLimit(std::vector<Entry>& entries, std::uint64_t& leftOut) {
    // Keeps the newest reportEntryLimit entries and adds the number dropped to leftOut.
    if (entries.size() <= reportEntryLimit) return;
    std::size_t drop = entries.size() - reportEntryLimit;
    entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(drop));
    leftOut += drop;
}

std::string ledgerStateText(ReadStatus status) {
    switch (status) {
    case ReadStatus::Read: return "read";
    case ReadStatus::Missing: return "missing";
    // A file in use and a failed read are both reported as unreadable.
    case ReadStatus::Failed:
    case ReadStatus::InUse: return "unreadable";
    }
    return "unreadable";
}

// An involved dump waiting for its registration's turn.
struct PendingMatch {
    // An index into report.dumpPaths and report.dumpTexts, which grow in step.
    std::uint32_t dump;       // into the report's dump lists
    DumpVerdict verdict;
    // An index into the keyParts vector of run, shared by every registration that matched the same
    // dump.
    std::uint32_t keyParts;   // into the pass's key parts
};

// The key's file-name and time fields are the dump's: taken once, whatever matched.
struct KeyParts {
    std::string fileName;
    std::int64_t lastWriteMilliseconds;
    // The stamp inspection saw, when there was one; it is passed on to the upload.
    std::optional<FileStamp> inspected;
};

} // namespace

void CrashReporter::run() {
    bool readOnly = mode_ == PassMode::ReadOnly;
    // Starting from an empty report means a second call to run does not carry over the previous
    // pass's entries.
    report = RunReport{};
    report.startTime = utcTimestamp();
    report.readOnly = readOnly;
    report.osVersion = osVersionText();

    crashDumpFolders = collectCrashDumpFolders();
    for (std::filesystem::path& candidate : crashDumpFolderCandidates()) {
        // A candidate counts as existing when collectCrashDumpFolders returned it.
        bool exists = std::find(crashDumpFolders.begin(), crashDumpFolders.end(), candidate) != crashDumpFolders.end();
        report.crashDumpFolders.push_back({std::move(candidate), exists});
    }

    UploadSettings settings = readUploadSettings();
    report.uploadsOff = settings.uploadsOff;
    report.settingsFiles = settings.files;

    ledger.load();
    // A damaged ledger is reported as damaged, whatever its load status.
    report.ledgerState = ledger.damaged() ? "damaged" : ledgerStateText(ledger.loadStatus());
    report.ledgerSalvagedKeys = ledger.salvagedKeys();

    RegistrationScan scan;
    try {
        // If the scan throws, scan stays default-constructed, so the pass goes on with no
        // registrations and the ledger is still saved.
        scan = scanRegistrations();
    } catch (...) {
        // A folder listing that raised: go on with no registrations, still save the ledger.
    }
    const std::vector<PluginInfo>& registrations = scan.registrations;
    report.registrationFiles = std::move(scan.files);
    trimToLimit(report.registrationFiles, report.registrationFilesLeftOut);

    report.pluginIDs.reserve(registrations.size());
    for (const PluginInfo& plugin : registrations) report.pluginIDs.push_back(plugin.pluginID);

    // Each dump is read once; its matches wait here, per registration, in discovery order.
    std::vector<std::vector<PendingMatch>> matches(registrations.size());
    std::vector<KeyParts> keyParts;
    try {
        judgeDumps(crashDumpFolders, registrations,
                   [&](const std::filesystem::path& dumpPath, std::span<DumpVerdict> verdicts,
                       const std::optional<FileStamp>& inspected) {
                       auto dump = static_cast<std::uint32_t>(report.dumpPaths.size());
                       report.dumpPaths.push_back(dumpPath);
                       report.dumpTexts.push_back(utf8PathText(dumpPath));
                       // Key parts are taken only for a dump that some registration is involved
                       // in, and only once, whatever number matched.
                       bool keyed = false;
                       for (std::size_t i = 0; i < verdicts.size(); ++i) {
                           DumpVerdict& verdict = verdicts[i];
                           if (verdict.involved()) {
                               if (!keyed) {
                                   // The time inspection saw: the key names the dump that was judged.
                                   keyParts.push_back({narrowPathTextOrUtf8(dumpPath.filename()),
                                                       inspected ? inspected->lastWriteMilliseconds
                                                                 : lastWriteTimeMilliseconds(dumpPath).value_or(0),
                                                       inspected});
                                   keyed = true;
                               }
                               matches[i].push_back(
                                   {dump, std::move(verdict), static_cast<std::uint32_t>(keyParts.size() - 1)});
                               continue;
                           }
                           appendBounded(report.verdicts,
                                         DumpVerdictEntry{static_cast<std::uint32_t>(i), dump,
                                                          dumpReasonText(verdict.reason), false,
                                                          std::move(verdict.pluginVersion), std::move(verdict.modulePath)},
                                         report.verdictsLeftOut);
                       }
                   });
    } catch (...) {
        // Whatever was judged before a listing failed is still uploaded.
    }

    // Uploads go registration by registration, each in discovery order. A throw for one match
    // skips only that match.
    for (std::size_t i = 0; i < registrations.size(); ++i) {
        const PluginInfo& plugin = registrations[i];
        for (PendingMatch& pending : matches[i]) {
            try {
                DumpVerdictEntry entry{static_cast<std::uint32_t>(i), pending.dump, dumpReasonText(pending.verdict.reason),
                                       true, std::move(pending.verdict.pluginVersion),
                                       std::move(pending.verdict.modulePath)};
                const KeyParts& parts = keyParts[pending.keyParts];
                std::string key = composeUploadKey(plugin.pluginID, entry.pluginVersion, parts.fileName,
                                                   parts.lastWriteMilliseconds);
                // The ledger is checked first, so a dump already uploaded reads "already-uploaded"
                // even while uploads are off.
                if (ledger.contains(key)) {
                    entry.reason = "already-uploaded";
                } else if (settings.uploadsOff) {
                    entry.reason = "uploads-off";
                } else if (readOnly) {
                    appendBounded(report.wouldUpload, entry, report.uploadsLeftOut);
                } else {
                    DumpMatch match{report.dumpPaths[pending.dump], entry.pluginVersion, parts.inspected};
                    UploadOutcome outcome = uploadCrashDump(match, plugin);
                    // The ledger is written right after each accepted upload whose key add
                    // accepts, limiting what a pass ended half-way would send again.
                    if (outcome.accepted() && ledger.add(std::move(key))) ledger.save();
                    appendBounded(report.uploads,
                                  UploadEntry{plugin.pluginID, productName(plugin.pluginID), match.pluginVersion,
                                              match.dumpPath, std::move(outcome)},
                                  report.uploadsLeftOut);
                }
                // Every involved entry is also kept among the verdicts with involved set to true,
                // whatever happened to it.
                appendBounded(report.verdicts, std::move(entry), report.verdictsLeftOut);
            } catch (...) {
                // One dump's failure is that dump's alone: it is offered again next run.
            }
        }
    }
    trimToLimit(report.verdicts, report.verdictsLeftOut);
    trimToLimit(report.uploads, report.uploadsLeftOut);
    // uploads and wouldUpload share one left-out counter; a pass fills only one of them, depending
    // on its mode.
    trimToLimit(report.wouldUpload, report.uploadsLeftOut);

    // Read-only mode returns before the ledger or the run report is written.
    if (readOnly) {
        report.endTime = utcTimestamp();
        return;
    }
    // Switched off, the ledger stays byte for byte as it was.
    if (!settings.uploadsOff) ledger.save();
    report.endTime = utcTimestamp();
    std::error_code ignored;
    // A failure to create the folder is ignored here; replaceFileContent is still called.
    std::filesystem::create_directories(runReportPath().parent_path(), ignored);
    replaceFileContent(runReportPath(), composeRunReport(report));
}

} // namespace crashreporter
