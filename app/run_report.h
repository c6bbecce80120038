// What one pass saw and did, for the people who ship and run the program:
// written as "last-run.json" beside the ledger at the end of every pass, and
// printed by the check tool. It never holds an API key or a form value beyond
// the product and the version.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config/plugin_registrations.h"
#include "config/upload_settings.h"
#include "dumps/minidump_inspection.h"
#include "upload/crash_upload.h"

namespace crashreporter {

inline constexpr char programVersion[] = "1.0";

// The report keeps the last this many dump verdicts, uploads and registration
// files, so a machine with a huge crash folder still gets a small report.
inline constexpr std::size_t reportEntryLimit = 1000;

struct CrashDumpFolderEntry {
    std::filesystem::path path;
    bool exists = false;
};

// One dump judged for one registration. The registration and the dump are
// indices into the report's lists, so a pass with many of both stays cheap.
struct DumpVerdictEntry {
    std::uint32_t registration = 0; // into RunReport::pluginIDs
    std::uint32_t dump = 0;         // into RunReport::dumpPaths and dumpTexts
    std::string_view reason;        // dumpReasonText, or "already-uploaded" or "uploads-off" for an involved dump
    bool involved = false;          // the dump involves the plug-in
    std::string pluginVersion;
    std::string modulePath;
};

struct UploadEntry {
    std::string pluginID;
    std::string product;
    std::string pluginVersion;
    std::filesystem::path dumpPath;
    UploadOutcome outcome;
};

struct RunReport {
    std::string startTime; // UTC, ISO 8601
    std::string endTime;
    std::string osVersion;
    bool readOnly = false; // the check tool's pass: nothing uploaded or written
    bool uploadsOff = false;
    std::vector<SettingsFile> settingsFiles;
    std::string ledgerState; // "read", "missing", "unreadable", "damaged"
    std::uint64_t ledgerSalvagedKeys = 0; // the keys a damaged ledger still gave
    std::vector<CrashDumpFolderEntry> crashDumpFolders;
    std::vector<RegistrationFile> registrationFiles;
    std::vector<std::string> pluginIDs;             // the accepted registrations, in load order
    std::vector<std::filesystem::path> dumpPaths;   // every dump judged, in discovery order
    std::vector<std::string> dumpTexts;             // the same paths as UTF-8
    std::vector<DumpVerdictEntry> verdicts;
    std::vector<UploadEntry> uploads;
    std::vector<DumpVerdictEntry> wouldUpload; // a read-only pass: what the next run would send
    std::uint64_t verdictsLeftOut = 0; // the oldest ones, past reportEntryLimit
    std::uint64_t registrationFilesLeftOut = 0;
    std::uint64_t uploadsLeftOut = 0;

    const std::string& pluginIDOf(const DumpVerdictEntry& entry) const { return pluginIDs[entry.registration]; }
    const std::filesystem::path& dumpPathOf(const DumpVerdictEntry& entry) const { return dumpPaths[entry.dump]; }
    const std::string& dumpTextOf(const DumpVerdictEntry& entry) const { return dumpTexts[entry.dump]; }
};

// The time now as "2026-01-31T12:34:56Z".
std::string utcTimestamp();

// The report as a JSON object (compact text).
std::string composeRunReport(const RunReport& report);

// appDataFolder() / "last-run.json".
std::filesystem::path runReportPath();

} // namespace crashreporter
