/*
 * Walks the ".dmp" files of each folder, opens each one once, reads its facts, and judges that one
 * reading against every registration. All the file's verdicts, with the stamp taken at opening,
 * then go to the visitor together. findDumpMatches is the single-registration use: it keeps the
 * dumps whose verdict says the plug-in is involved.
 */
#include "dumps/dump_discovery.h"

#include <exception>

#include "dumps/minidump_source.h"
#include "platform/file_system.h"

namespace crashreporter {

void judgeDumps(const std::vector<std::filesystem::path>& folders, std::span<const PluginInfo> registrations,
                const DumpVerdictVisitor& visit) {
    // Reused across files; the span handed to the visitor refers to it and holds only for that
    // call.
    std::vector<DumpVerdict> verdicts;
    for (const std::filesystem::path& folder : folders) {
        for (const std::filesystem::path& dumpPath : listFilesWithExtensions(folder, {".dmp"})) {
            // Reset for each file, so an open that gives neither Read nor InUse leaves every
            // verdict Unreadable.
            verdicts.assign(registrations.size(), DumpVerdict{DumpReason::Unreadable, {}, {}});
            std::optional<FileStamp> inspected;
            try {
                // Positional reads of only what the verdicts need: a dump of any size
                // costs a few small reads and never has to fit in memory.
                FileMinidumpSource dump;
                ReadStatus opened = dump.open(dumpPath);
                if (opened == ReadStatus::Read) {
                    // The stamp is taken before parsing, so it describes the file the verdicts
                    // come from.
                    inspected = dump.stamp();
                    MinidumpFacts facts = readMinidumpFacts(dump);
                    for (std::size_t i = 0; i < registrations.size(); ++i)
                        verdicts[i] = judgeMinidump(facts, dump, registrations[i]);
                } else if (opened == ReadStatus::InUse) {
                    verdicts.assign(registrations.size(), DumpVerdict{DumpReason::InUse, {}, {}});
                }
            } catch (const std::exception&) {
                // This dump alone is left out; the walk goes on.
                verdicts.assign(registrations.size(), DumpVerdict{DumpReason::Unreadable, {}, {}});
                // A dump whose inspection threw reaches the visitor with no stamp, as one that was
                // never judged.
                inspected.reset();
            }
            visit(dumpPath, verdicts, inspected);
        }
    }
}

std::vector<DumpMatch> findDumpMatches(const std::vector<std::filesystem::path>& folders, const PluginInfo& plugin) {
    std::vector<DumpMatch> matches;
    // A span of one over the plug-in, so verdicts[0] is always this plug-in's verdict.
    judgeDumps(folders, std::span(&plugin, 1), [&](const std::filesystem::path& dumpPath,
                                                  std::span<DumpVerdict> verdicts,
                                                  const std::optional<FileStamp>& inspected) {
        if (verdicts[0].involved()) matches.push_back({dumpPath, verdicts[0].pluginVersion, inspected});
    });
    return matches;
}

} // namespace crashreporter
