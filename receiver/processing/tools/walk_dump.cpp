// crashreporter-walk: prints the crashing thread's frames of a minidump, one a
// line, as "#N module+0xOFFSET trust (ip=0x... sp=0x...)", N the frame's depth,
// and a deep stack's gap as "... N frames left out". Module binaries are
// looked for in the folders given with --binaries, by the module's file name,
// either directly or in the symbol-server layout <name>/<identifier>/<name>.
// For the lead's tools and for comparing with LLDB; not part of the server.
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "dumps/minidump_source.h"
#include "platform/file_system.h"
#include "receiver/processing/stack_walker.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: crashreporter-walk DUMP [--binaries FOLDER]...\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    using namespace crashreporter;
    std::filesystem::path dumpPath;
    std::vector<std::filesystem::path> folders;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--binaries" && i + 1 < argc) folders.emplace_back(argv[++i]);
        else if (dumpPath.empty() && argument.rfind("--", 0) != 0) dumpPath = argument;
        else return usage();
    }
    if (dumpPath.empty()) return usage();

    FileMinidumpSource dump;
    if (dump.open(dumpPath) != ReadStatus::Read) {
        std::fprintf(stderr, "cannot read %s\n", dumpPath.string().c_str());
        return 1;
    }
    std::map<std::string, std::vector<std::byte>> loaded; // by path; kept for the walk
    ModuleImageLookup images = [&](const DumpModule& module) -> std::optional<std::span<const std::byte>> {
        const std::string name = module.fileName();
        if (name.empty()) return std::nullopt;
        for (const auto& folder : folders) {
            for (const auto& candidate : {folder / name, folder / name / module.binaryIdentifier() / name}) {
                std::error_code error;
                if (!std::filesystem::is_regular_file(candidate, error)) continue;
                auto key = candidate.string();
                if (!loaded.contains(key)) {
                    ByteBuffer bytes;
                    if (readWholeFile(candidate, bytes) != ReadStatus::Read) continue;
                    loaded.emplace(key, std::move(bytes));
                }
                return std::span<const std::byte>(loaded[key]);
            }
        }
        return std::nullopt;
    };

    const CrashedProcess process = readCrashedProcess(dump);
    const StackWalk walk = walkCrashingThread(process, dump, images);
    for (std::size_t i = 0; i < walk.frames.size(); ++i) {
        const StackFrame& frame = walk.frames[i];
        const bool belowGap = walk.framesLeftOut > 0 && i >= walk.leftOutAfter;
        if (walk.framesLeftOut > 0 && i == walk.leftOutAfter)
            std::printf("... %llu frames left out\n", static_cast<unsigned long long>(walk.framesLeftOut));
        std::string where = frame.moduleIndex ? process.modules[*frame.moduleIndex].fileName() : "?";
        std::printf("#%llu %s+0x%llx %s (ip=0x%llx sp=0x%llx)\n",
                    static_cast<unsigned long long>(i + (belowGap ? walk.framesLeftOut : 0)), where.c_str(),
                    static_cast<unsigned long long>(frame.moduleIndex ? frame.moduleOffset : frame.lookupAddress),
                    std::string(frameTrustText(frame.trust)).c_str(), static_cast<unsigned long long>(frame.instructionAddress),
                    static_cast<unsigned long long>(frame.stackPointer));
    }
    std::printf("end: %s\n", walk.endReason.c_str());
    if (process.modulesLeftOut || process.threadsLeftOut || process.memoryRangesLeftOut)
        std::printf("left out: %llu modules, %llu threads, %llu memory ranges\n",
                    static_cast<unsigned long long>(process.modulesLeftOut), static_cast<unsigned long long>(process.threadsLeftOut),
                    static_cast<unsigned long long>(process.memoryRangesLeftOut));
    return 0;
}
