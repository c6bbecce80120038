#include "receiver/processing/crash_processor.h"

#include <map>
#include <set>

#include "receiver/processing/crash_signature.h"
#include "receiver/processing/pe_image.h"
#include "receiver/processing/system_modules.h"

namespace crashreporter {

namespace {

// A module as symbolication sees it: the dump's record, with the CodeView record
// read from the stored binary when the dump has none (Wine's minidumps, and
// dumps written with few streams, leave it out).
class ResolvedModules {
public:
    ResolvedModules(const CrashedProcess& process, const SymbolSources& sources) : process_(process), sources_(sources) {}

    const DumpModule& operator[](std::size_t index) {
        auto found = resolved_.find(index);
        if (found != resolved_.end()) return found->second;
        DumpModule module = process_.modules[index];
        if (!module.codeView && sources_.binaries) {
            if (auto binary = sources_.binaries(module)) {
                if (auto identity = readPeIdentity(*binary)) module.codeView = identity->codeView;
            }
        }
        return resolved_.emplace(index, std::move(module)).first->second;
    }

private:
    const CrashedProcess& process_;
    const SymbolSources& sources_;
    std::map<std::size_t, DumpModule> resolved_;
};

} // namespace

CrashReport processCrash(const MinidumpSource& dump, const SymbolSources& sources, const WalkLimits& limits) {
    CrashedProcess process = readCrashedProcess(dump);
    ResolvedModules modules(process, sources);
    StackWalk walk = walkCrashingThread(process, dump, sources.binaries, limits);

    CrashReport report;
    if (walk.end != WalkEnd::EndOfStack) report.walkEnding = walk.endReason;
    std::set<std::size_t> modulesOnStack;
    for (const StackFrame& stackFrame : walk.frames) {
        ReportFrame frame;
        frame.address = stackFrame.instructionAddress;
        frame.trust = std::string(frameTrustText(stackFrame.trust));
        if (stackFrame.moduleIndex && *stackFrame.moduleIndex < process.modules.size()) {
            const DumpModule& module = modules[*stackFrame.moduleIndex];
            frame.module = module.fileName();
            frame.moduleOffset = stackFrame.moduleOffset;
            modulesOnStack.insert(*stackFrame.moduleIndex);
            ModuleDebugInfo* debugInfo = sources.debugInfo ? sources.debugInfo(module) : nullptr;
            // Module offsets of a real image fit its 32-bit SizeOfImage.
            if (debugInfo != nullptr && stackFrame.moduleOffset <= UINT32_MAX) {
                if (auto symbolized = debugInfo->symbolize(static_cast<std::uint32_t>(stackFrame.moduleOffset))) {
                    frame.function = std::move(symbolized->function);
                    frame.file = std::move(symbolized->file);
                    frame.line = symbolized->line;
                    frame.inlined = std::move(symbolized->inlined);
                }
            }
        }
        report.frames.push_back(std::move(frame));
    }

    std::set<std::string> listed; // one line per file, however many modules load it
    for (std::size_t index : modulesOnStack) {
        const DumpModule& module = modules[index];
        // Nobody but the system's maker has these: listing them would bury the
        // maker's own. A symbol server may have them (system_modules.h).
        bool forMaker = !isOperatingSystemModule(module.fileName()) && !isRuntimeModule(module.fileName());
        bool forServers = isSymbolServerModule(module.name);
        if (!forMaker && !forServers) continue;
        MissingSymbolFile missing;
        missing.module = module.fileName();
        bool hasDebugInfo = sources.debugInfo && sources.debugInfo(module) != nullptr;
        if (!hasDebugInfo && module.codeView) {
            missing.debugFile = module.codeView->pdbFileName();
            missing.debugId = module.codeView->identifier();
        }
        bool hasBinary = sources.binaries && sources.binaries(module).has_value();
        if (!hasBinary) {
            missing.codeFile = module.fileName();
            missing.codeId = module.binaryIdentifier();
        }
        if (missing.debugFile.empty() && missing.codeFile.empty()) continue;
        std::string key = missing.debugFile + "/" + missing.debugId + "/" + missing.codeFile + "/" + missing.codeId;
        if (!listed.insert(key).second) continue;
        if (forServers && report.systemSymbols.size() < maxMissingSymbolFiles) report.systemSymbols.push_back(missing);
        if (forMaker && report.missingSymbols.size() < maxMissingSymbolFiles)
            report.missingSymbols.push_back(std::move(missing));
    }
    return report;
}

} // namespace crashreporter
