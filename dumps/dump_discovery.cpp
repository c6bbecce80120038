#include <exception>

#include "app/crash_reporter.h"
#include "app/file_system.h"
#include "dumps/minidump_inspection.h"
#include "dumps/minidump_source.h"

namespace crashreporter {

std::vector<DumpMatch> CrashReporter::findDumpMatches(const PluginInfo& plugin) const {
    std::vector<DumpMatch> matches;
    for (const std::filesystem::path& folder : crashDumpFolders) {
        for (const std::filesystem::path& dumpPath : listFilesWithExtensions(folder, {".dmp"})) {
            try {
                // Positional reads of only what the verdict needs: a dump of any size
                // costs a few small reads and never has to fit in memory.
                FileMinidumpSource dump;
                if (dump.open(dumpPath) != ReadStatus::Read) continue;
                std::string version;
                if (inspectMinidump(dump, plugin, version)) matches.push_back({dumpPath, std::move(version)});
            } catch (const std::exception&) {
                // This dump alone is skipped; the walk goes on.
            }
        }
    }
    return matches;
}

} // namespace crashreporter
