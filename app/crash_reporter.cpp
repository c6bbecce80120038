#include "app/crash_reporter.h"

#include "app/crash_dump_folders.h"
#include "config/plugin_registrations.h"

namespace crashreporter {

void CrashReporter::run() {
    crashDumpFolders = collectCrashDumpFolders();
    loadUploadLedger();
    std::vector<PluginInfo> registrations;
    try {
        registrations = loadRegistrations();
    } catch (...) {
        // A folder listing that raised: go on with no registrations, still save the ledger.
    }
    for (const PluginInfo& plugin : registrations) {
        try {
            uploadNewMatches(plugin);
        } catch (...) {
            // Whatever one registration raised, the keys recorded so far must reach the ledger.
        }
    }
    saveUploadLedger();
}

void CrashReporter::uploadNewMatches(const PluginInfo& plugin) {
    std::vector<DumpMatch> matches = findDumpMatches(plugin);
    for (const DumpMatch& match : matches) {
        try {
            std::string key = makeUploadKey(match, plugin);
            if (isUploaded(key)) continue;
            if (uploadCrashDump(match, plugin) && !isUploaded(key)) uploadedKeys.push_back(std::move(key));
        } catch (...) {
            // One dump's failure is that dump's alone: it is offered again next run.
        }
    }
}

} // namespace crashreporter
