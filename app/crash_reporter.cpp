#include "app/crash_reporter.h"

#include "config/plugin_registrations.h"
#include "config/upload_key.h"
#include "dumps/crash_dump_folders.h"
#include "dumps/dump_discovery.h"
#include "upload/crash_upload.h"

namespace crashreporter {

void CrashReporter::run() {
    crashDumpFolders = collectCrashDumpFolders();
    ledger.load();
    std::vector<PluginInfo> registrations;
    try {
        registrations = loadRegistrations();
    } catch (...) {
        // A folder listing that raised: go on with no registrations, still save the ledger.
    }

    // Each dump is read once; its matches wait here, per registration, in discovery order.
    std::vector<std::vector<DumpMatch>> matches(registrations.size());
    try {
        judgeDumps(crashDumpFolders, registrations,
                   [&](const std::filesystem::path& dumpPath, std::span<const DumpVerdict> verdicts) {
                       for (std::size_t i = 0; i < verdicts.size(); ++i)
                           if (verdicts[i].involved()) matches[i].push_back({dumpPath, verdicts[i].pluginVersion});
                   });
    } catch (...) {
        // Whatever was judged before a listing failed is still uploaded.
    }

    for (std::size_t i = 0; i < registrations.size(); ++i) {
        for (const DumpMatch& match : matches[i]) {
            try {
                std::string key = makeUploadKey(match.dumpPath, match.pluginVersion, registrations[i]);
                if (ledger.contains(key)) continue;
                if (uploadCrashDump(match, registrations[i]).accepted() && ledger.add(std::move(key)))
                    ledger.save();
            } catch (...) {
                // One dump's failure is that dump's alone: it is offered again next run.
            }
        }
    }
    ledger.save();
}

} // namespace crashreporter
