#include "receiver/processing/crash_processor.h"

#include <map>
#include <memory>
#include <set>
#include <utility>

#include "receiver/processing/crash_description.h"
#include "receiver/processing/crash_facts.h"
#include "receiver/processing/crash_signature.h"
#include "receiver/processing/export_symbols.h"
#include "receiver/processing/module_image_memory.h"
#include "receiver/processing/module_list.h"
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

    // The export table of the module's stored binary, when it is the build the
    // dump recorded; nullptr otherwise. Read once per module.
    const ExportSymbols* exports(std::size_t index) {
        auto found = exports_.find(index);
        if (found != exports_.end()) return found->second ? &found->second->symbols : nullptr;
        std::unique_ptr<ModuleExports> table;
        const DumpModule& record = process_.modules[index];
        if (sources_.binaries) {
            if (auto bytes = sources_.binaries(record)) {
                auto image = PeImage::parse(*bytes);
                if (image && isBuildOf(*image, record))
                    table = std::make_unique<ModuleExports>(std::move(*image));
            }
        }
        return exports_.emplace(index, std::move(table)).first->second ? &exports_[index]->symbols : nullptr;
    }

private:
    struct ModuleExports {
        explicit ModuleExports(PeImage parsed) : image(std::move(parsed)), symbols(image) {}
        PeImage image;
        ExportSymbols symbols; // refers to `image`
    };
    const CrashedProcess& process_;
    const SymbolSources& sources_;
    std::map<std::size_t, DumpModule> resolved_;
    std::map<std::size_t, std::unique_ptr<ModuleExports>> exports_;
};

// Every module (within maxReportModules and maxReportModuleBytes) with what the store holds for it.
std::vector<ReportModule> listReportModules(const MinidumpSource& dump, const CrashedProcess& process,
                                            ResolvedModules& modules, const std::set<std::size_t>& onStack,
                                            const SymbolSources& sources, std::uint64_t& leftOut) {
    std::vector<ReportModule> listed;
    // The listing gives names cut to a length and versions; its records are the
    // module list's in order, as process.modules are.
    ModuleListing listing = listModules(dump, maxReportModules, maxReportModuleNameUnits);
    leftOut = listing.recordCount > listing.modules.size() ? listing.recordCount - listing.modules.size() : 0;
    std::size_t bytes = 0;
    for (std::size_t index = 0; index < listing.modules.size(); ++index) {
        const MinidumpModule& shown = listing.modules[index];
        ReportModule module{shown.name, shown.version, shown.base, shown.size, "missing", {}, {}};
        if (index < process.modules.size() && process.modules[index].base == shown.base) {
            const DumpModule& record = modules[index];
            if (record.codeView) module.debugKey = symbolFileKey(record.codeView->pdbFileName(), record.codeView->identifier());
            module.codeKey = symbolFileKey(record.fileName(), record.binaryIdentifier());
            // The files of a module on the stack were read for its frames; the others' are only looked up.
            const bool read = onStack.count(index) != 0;
            const bool hasPdb = read || !sources.hasDebugFile ? sources.debugInfo && sources.debugInfo(record) != nullptr
                                                              : sources.hasDebugFile(record);
            const bool hasBinary = read || !sources.hasBinary ? sources.binaries && sources.binaries(record).has_value()
                                                              : sources.hasBinary(record);
            if (hasPdb) module.symbols = "pdb";
            else if (hasBinary) module.symbols = "binary";
        }
        // JSON escapes a control byte as six; the field names and numbers take a few hundred more.
        bytes += 256 + 6 * (module.name.size() + module.version.size() + module.debugKey.size() + module.codeKey.size());
        if (bytes > maxReportModuleBytes) {
            leftOut += listing.modules.size() - index;
            break;
        }
        listed.push_back(std::move(module));
    }
    return listed;
}

// The crashing thread's registers by name, in the debugger's order.
std::vector<ReportRegister> crashingRegisters(const CrashingThread& crashing) {
    std::vector<ReportRegister> registers;
    if (crashing.context) {
        const Amd64Registers& context = *crashing.context;
        registers.push_back({"rip", context.rip});
        // Amd64Registers::integer is in unwind-code order: RAX RCX RDX RBX RSP RBP RSI RDI R8..R15.
        constexpr std::pair<const char*, unsigned> named[] = {
            {"rsp", 4}, {"rbp", 5}, {"rax", 0}, {"rbx", 3}, {"rcx", 1}, {"rdx", 2}, {"rsi", 6}, {"rdi", 7}};
        for (const auto& [name, index] : named) registers.push_back({name, context.integer[index]});
        for (unsigned index = 8; index < 16; ++index) registers.push_back({"r" + std::to_string(index), context.integer[index]});
    } else if (crashing.x86Context) {
        registers = {{"eip", crashing.x86Context->eip}, {"esp", crashing.x86Context->esp}, {"ebp", crashing.x86Context->ebp}};
    }
    return registers;
}

// What the dump holds from the stack pointer up, at most maxReportStackMemoryBytes.
std::optional<ReportStackMemory> crashingStackMemory(const CrashingThread& crashing, const DumpMemory& memory) {
    std::optional<std::uint64_t> stackPointer;
    if (crashing.context) stackPointer = crashing.context->integer[registerRsp];
    else if (crashing.x86Context) stackPointer = crashing.x86Context->esp;
    if (!stackPointer) return std::nullopt;
    std::vector<std::byte> bytes = memory.readUpTo(*stackPointer, maxReportStackMemoryBytes);
    if (bytes.empty()) return std::nullopt;
    return ReportStackMemory{*stackPointer, std::move(bytes)};
}

} // namespace

CrashReport processCrash(const MinidumpSource& dump, const SymbolSources& sources, const WalkLimits& limits) {
    CrashedProcess process = readCrashedProcess(dump);
    ResolvedModules modules(process, sources);
    std::vector<ThreadWalk> walks = walkAllThreads(process, dump, sources.binaries, limits);
    if (walks.empty() || !walks.front().crashed) {
        // No crashing thread to start from: its walk says why.
        ThreadWalk crashed;
        crashed.crashed = true;
        crashed.walk = walkCrashingThread(process, dump, sources.binaries, limits);
        walks.insert(walks.begin(), std::move(crashed));
    }

    // Threads often wait in the same functions: each address is named once.
    std::map<std::pair<std::size_t, std::uint64_t>, ReportFrame> named;
    auto reportFrame = [&](const StackFrame& stackFrame) {
        ReportFrame frame;
        frame.address = stackFrame.instructionAddress;
        frame.trust = std::string(frameTrustText(stackFrame.trust));
        if (!stackFrame.moduleIndex || *stackFrame.moduleIndex >= process.modules.size()) return frame;
        auto key = std::make_pair(*stackFrame.moduleIndex, stackFrame.moduleOffset);
        if (auto found = named.find(key); found != named.end()) {
            ReportFrame copy = found->second;
            copy.address = frame.address;
            copy.trust = frame.trust;
            return copy;
        }
        const DumpModule& module = modules[*stackFrame.moduleIndex];
        frame.module = module.fileName();
        frame.moduleOffset = stackFrame.moduleOffset;
        // Module offsets of a real image fit its 32-bit SizeOfImage.
        if (stackFrame.moduleOffset <= UINT32_MAX) {
            const auto rva = static_cast<std::uint32_t>(stackFrame.moduleOffset);
            ModuleDebugInfo* debugInfo = sources.debugInfo ? sources.debugInfo(module) : nullptr;
            if (debugInfo != nullptr) {
                if (auto symbolized = debugInfo->symbolize(rva)) {
                    frame.function = std::move(symbolized->function);
                    frame.functionFrom = "pdb";
                    frame.functionOffset = symbolized->functionOffset;
                    frame.file = std::move(symbolized->file);
                    frame.line = symbolized->line;
                    frame.inlined = std::move(symbolized->inlined);
                    frame.sourceUrl = std::move(symbolized->sourceUrl);
                }
            } else if (const ExportSymbols* exports = modules.exports(*stackFrame.moduleIndex)) {
                if (auto exported = exports->lookup(rva)) {
                    frame.function = std::move(exported->name);
                    frame.functionFrom = "exports";
                    frame.functionOffset = exported->offset;
                }
            }
        }
        named.emplace(key, frame);
        return frame;
    };
    // Room in the report for the other threads' frames, so that the whole stays
    // well under the processor's output limit whatever the names hold.
    std::size_t otherThreadBytes = 0;
    auto frameBytes = [](const ReportFrame& frame) {
        std::size_t bytes = 256 + frame.module.size() + frame.function.size() + frame.file.size();
        for (const InlinedCall& call : frame.inlined) bytes += 64 + call.function.size() + call.file.size();
        return bytes;
    };

    CrashReport report;
    const StackWalk& crashingWalk = walks.front().walk;
    if (crashingWalk.end != WalkEnd::EndOfStack) report.walkEnding = crashingWalk.endReason;
    report.framesLeftOut = crashingWalk.framesLeftOut;
    report.framesLeftOutAfter = crashingWalk.leftOutAfter;
    std::set<std::size_t> modulesOnStack;
    for (const StackFrame& stackFrame : crashingWalk.frames) {
        if (stackFrame.moduleIndex && *stackFrame.moduleIndex < process.modules.size())
            modulesOnStack.insert(*stackFrame.moduleIndex);
        report.frames.push_back(reportFrame(stackFrame));
    }
    for (const ThreadWalk& walk : walks) {
        // A dump without a crashing thread lists only its other threads.
        if (walk.crashed && !process.crashingThread) continue;
        ReportThread thread;
        thread.id = walk.threadId;
        thread.name = walk.name;
        thread.crashed = walk.crashed;
        if (!walk.crashed) {
            if (walk.walk.end != WalkEnd::EndOfStack) thread.walkEnding = walk.walk.endReason;
            for (const StackFrame& stackFrame : walk.walk.frames) {
                ReportFrame frame = reportFrame(stackFrame);
                otherThreadBytes += frameBytes(frame);
                if (otherThreadBytes > maxOtherThreadReportBytes) {
                    thread.walkEnding = "the report has no more room for other threads' frames";
                    break;
                }
                thread.frames.push_back(std::move(frame));
            }
        }
        report.threads.push_back(std::move(thread));
    }

    // Other systems' dumps (Breakpad's Linux and macOS writers) keep a signal or
    // a Mach exception in the code field: the Windows table would misname it.
    const SystemFacts system = readSystemFacts(dump);
    const bool windowsCodes = system.platform == "win" || !findMinidumpStream(dump, SystemInfoStream);
    if (process.crashingThread && windowsCodes) {
        const CrashingThread& crashing = *process.crashingThread;
        DumpMemory memory(dump, process.memory);
        // What the dump lacks of the modules' images, from the stored binaries: a
        // normal minidump holds no .rdata, where the C++ throw information lies.
        ModuleImageMemory images(process.modules, sources.binaries);
        report.exceptionDescription = describeException(
            {crashing.exceptionCode, crashing.exceptionAddress, crashing.exceptionParameters}, process.modules,
            [&](std::uint64_t address, std::span<std::byte> output) {
                return memory.read(address, output) || images.read(address, output, ModuleImageMemory::Sections::ReadOnly);
            },
            [&](std::uint64_t address, std::span<std::byte> output) {
                return images.read(address, output, ModuleImageMemory::Sections::All);
            });
    }
    if (process.crashingThread) {
        report.registers = crashingRegisters(*process.crashingThread);
        report.stackMemory = crashingStackMemory(*process.crashingThread, DumpMemory(dump, process.memory));
    }
    report.modules = listReportModules(dump, process, modules, modulesOnStack, sources, report.modulesLeftOut);

    report.capturedBy = readCapturedBy(dump);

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
