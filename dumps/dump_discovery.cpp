#include "dumps/dump_discovery.h"

#include <exception>

#include "dumps/minidump_source.h"
#include "platform/file_system.h"

namespace crashreporter {

void judgeDumps(const std::vector<std::filesystem::path>& folders, std::span<const PluginInfo> registrations,
                const DumpVerdictVisitor& visit) {
    std::vector<DumpVerdict> verdicts;
    for (const std::filesystem::path& folder : folders) {
        for (const std::filesystem::path& dumpPath : listFilesWithExtensions(folder, {".dmp"})) {
            verdicts.assign(registrations.size(), DumpVerdict{DumpReason::Unreadable, {}, {}});
            try {
                // Positional reads of only what the verdicts need: a dump of any size
                // costs a few small reads and never has to fit in memory.
                FileMinidumpSource dump;
                if (dump.open(dumpPath) == ReadStatus::Read) {
                    MinidumpFacts facts = readMinidumpFacts(dump);
                    for (std::size_t i = 0; i < registrations.size(); ++i)
                        verdicts[i] = judgeMinidump(facts, dump, registrations[i]);
                }
            } catch (const std::exception&) {
                // This dump alone is left out; the walk goes on.
                verdicts.assign(registrations.size(), DumpVerdict{DumpReason::Unreadable, {}, {}});
            }
            visit(dumpPath, verdicts);
        }
    }
}

std::vector<DumpMatch> findDumpMatches(const std::vector<std::filesystem::path>& folders, const PluginInfo& plugin) {
    std::vector<DumpMatch> matches;
    judgeDumps(folders, std::span(&plugin, 1), [&](const std::filesystem::path& dumpPath,
                                                  std::span<DumpVerdict> verdicts) {
        if (verdicts[0].involved()) matches.push_back({dumpPath, verdicts[0].pluginVersion});
    });
    return matches;
}

} // namespace crashreporter
