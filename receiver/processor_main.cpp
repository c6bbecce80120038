// crashreporter-processor --dump FILE --symbols FOLDER [--unusable LIST]
//                         [--progress FILE] [--symbol-cpu-ms N]
//   Processes one stored dump with the symbol store's files and prints the
//   report (JSON) on standard output; a reason on standard error and status 1
//   when the dump cannot be read. The queue runs this under limits, one job per
//   process, so that a hostile dump or PDB costs that job only. LIST names the
//   PDBs not to read; FILE and N are where the PDB being read is written and
//   the CPU time PDB reading may take (see receiver/queue/symbol_reading.h).
// crashreporter-processor --identify FILE
//   Prints the symbol-store identifier of a PE image or a PDB that a maker
//   uploaded, so that the receiver checks it against the upload's path without
//   parsing the file in the serving process. A PDB's streams that processing
//   reads are opened too; one that fails is refused with the reason.
// crashreporter-processor --unpack CABINET NAME OUTPUT MAX-BYTES
//   Writes the file NAME held in a symbol server's cabinet to OUTPUT (an
//   existing file, emptied first), at most MAX-BYTES; a reason on standard error and status 1 when it
//   cannot. The receiver runs this under limits on every cabinet it fetches.
// crashreporter-processor --config FILE
//   Runs only the processing queue of the receiver configured in FILE, until
//   SIGTERM or SIGINT: processing scales apart from taking uploads.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "dumps/minidump_source.h"
#include "receiver/http/receiver_config.h"
#include "receiver/http/symbol_server_setup.h"
#include "receiver/index/crash_index.h"
#include "platform/durable_file.h"
#include "platform/mapped_file.h"
#include "receiver/processing/cab_archive.h"
#include "receiver/processing/crash_processor.h"
#include "receiver/processing/pdb_symbols.h"
#include "receiver/processing/pe_image.h"
#include "receiver/queue/processing_queue.h"
#include "receiver/queue/symbol_reading.h"
#include "receiver/store/symbol_store.h"

namespace crashreporter {
namespace {

int usage() {
    std::fputs("usage: crashreporter-processor --dump FILE --symbols FOLDER [--unusable LIST] [--progress FILE]\n"
               "                                [--symbol-cpu-ms N]\n"
               "       crashreporter-processor --identify FILE\n"
               "       crashreporter-processor --unpack CABINET NAME OUTPUT MAX-BYTES\n"
               "       crashreporter-processor --config FILE\n",
               stderr);
    return 2;
}

// The largest symbol file a job maps, as the store's own cap on uploads.
constexpr std::uint64_t maxMappedSymbolBytes = 2ull << 30;

struct DumpJob {
    std::filesystem::path dump;
    std::filesystem::path symbolsFolder;
    std::filesystem::path unusableList; // empty: none
    std::filesystem::path progressFile; // empty: none
    std::chrono::milliseconds symbolCpuBudget = defaultSymbolReadingCpu;
};

// A PDB's look-ups, each counted as symbol reading.
class WatchedDebugInfo final : public ModuleDebugInfo {
public:
    WatchedDebugInfo(std::unique_ptr<PdbModuleDebugInfo> symbols, SymbolReadingWatch& watch, std::string key)
        : symbols_(std::move(symbols)), watch_(watch), key_(std::move(key)) {}
    std::optional<SymbolizedAddress> symbolize(std::uint32_t rva) override {
        auto reading = watch_.enter(key_);
        return symbols_->symbolize(rva);
    }

private:
    std::unique_ptr<PdbModuleDebugInfo> symbols_;
    SymbolReadingWatch& watch_;
    std::string key_;
};

// The list of unusable PDBs, read within a cap (the runner writes at most its own cap of lines).
std::map<std::string, std::string> readUnusableList(const std::filesystem::path& path) {
    if (path.empty()) return {};
    std::ifstream file(path, std::ios::binary);
    std::string text(1u << 20, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    return parseUnusableSymbolList(text);
}

int processOneDump(const DumpJob& job) {
    FileMinidumpSource dump;
    if (dump.open(job.dump) != ReadStatus::Read) {
        std::fprintf(stderr, "cannot read the dump\n");
        return 1;
    }
    SymbolReadingWatch watch(job.progressFile, job.symbolCpuBudget);
    // Marked in the index, and those the reader refuses in this job: each listed as unreadable.
    std::map<std::string, std::string> unreadable = readUnusableList(job.unusableList);
    StoredSymbolFiles files(job.symbolsFolder, maxMappedSymbolBytes);
    SymbolSources sources;
    sources.binaries = [&](const DumpModule& module) { return files.file(module.fileName(), module.binaryIdentifier()); };
    // Each PDB opened once per job, from its mapping; one that cannot be read counts as missing.
    std::map<std::string, std::unique_ptr<ModuleDebugInfo>> pdbs;
    sources.debugInfo = [&](const DumpModule& module) -> ModuleDebugInfo* {
        if (!module.codeView) return nullptr;
        std::string name = module.codeView->pdbFileName();
        std::string identifier = module.codeView->identifier();
        std::string key = symbolFileKey(name, identifier);
        auto found = pdbs.find(key);
        if (found == pdbs.end()) {
            std::unique_ptr<ModuleDebugInfo> debugInfo;
            if (unreadable.count(key) == 0) {
                if (auto bytes = files.file(name, identifier)) {
                    auto reading = watch.enter(key);
                    auto opened = PdbSymbols::fromBytes(*bytes);
                    if (!opened.symbols)
                        unreadable.emplace(key, opened.error.substr(0, 200));
                    else if (opened.symbols->identity().identifier() != identifier)
                        unreadable.emplace(key, "its identifier is " + opened.symbols->identity().identifier());
                    else
                        debugInfo = std::make_unique<WatchedDebugInfo>(
                            std::make_unique<PdbModuleDebugInfo>(std::move(opened.symbols)), watch, key);
                }
            }
            found = pdbs.emplace(key, std::move(debugInfo)).first;
        }
        return found->second.get();
    };
    // The module list asks after every module's files: they are looked up, not
    // mapped (the job's address space is limited), and read only for frames.
    sources.hasDebugFile = [&](const DumpModule& module) {
        if (!module.codeView) return false;
        std::string key = symbolFileKey(module.codeView->pdbFileName(), module.codeView->identifier());
        if (auto opened = pdbs.find(key); opened != pdbs.end()) return opened->second != nullptr;
        return unreadable.count(key) == 0 &&
               files.existingFile(module.codeView->pdbFileName(), module.codeView->identifier()).has_value();
    };
    sources.hasBinary = [&](const DumpModule& module) {
        return files.existingFile(module.fileName(), module.binaryIdentifier()).has_value();
    };
    CrashReport report = processCrash(dump, sources);
    for (MissingSymbolFile& missing : report.missingSymbols) {
        if (missing.debugFile.empty()) continue;
        auto reason = unreadable.find(symbolFileKey(missing.debugFile, missing.debugId));
        if (reason != unreadable.end()) missing.unreadable = reason->second;
    }
    for (ReportModule& module : report.modules)
        if (module.symbols != "pdb" && unreadable.count(module.debugKey) != 0) module.symbols = "unreadable";
    std::string json = crashReportJson(report);
    json += '\n';
    return std::fwrite(json.data(), 1, json.size(), stdout) == json.size() && std::fflush(stdout) == 0 ? 0 : 1;
}

int identifyFile(const std::filesystem::path& path) {
    auto file = MappedFile::open(path, maxMappedSymbolBytes);
    if (!file) {
        std::fprintf(stderr, "cannot read the file\n");
        return 1;
    }
    std::string identifier;
    if (hasMsf7Magic(file->bytes().first(std::min(file->bytes().size(), msf7MagicSize)))) {
        PdbIdentityResult pdb = readPdbIdentity(file->bytes());
        if (!pdb.error.empty()) {
            std::fprintf(stderr, "not a readable PDB: %s\n", pdb.error.substr(0, 200).c_str());
            return 1;
        }
        // What processing reads, opened now: a file that fails is refused at its upload.
        if (std::string problem = pdbReadProblem(file->bytes()); !problem.empty()) {
            std::fprintf(stderr, "unreadable PDB: %s\n", problem.substr(0, 200).c_str());
            return 1;
        }
        identifier = pdb.identity.identifier();
    } else if (auto identity = readPeIdentity(file->bytes())) {
        identifier = identity->identifier();
    }
    if (identifier.empty()) {
        std::fprintf(stderr, "neither a PE image nor a PDB\n");
        return 1;
    }
    std::printf("%s\n", identifier.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int unpackCabinet(const std::filesystem::path& cabinetPath, std::string_view name, const std::filesystem::path& output,
                  const char* maxBytesText) {
    char* end = nullptr;
    std::uint64_t maxBytes = std::strtoull(maxBytesText, &end, 10);
    if (end == maxBytesText || *end != '\0') return usage();
    // A cabinet holds its file compressed: it is never larger than the file's cap.
    auto cabinet = MappedFile::open(cabinetPath, maxBytes);
    if (!cabinet) {
        std::fprintf(stderr, "cannot read the cabinet, or it is larger than MAX-BYTES\n");
        return 1;
    }
    int descriptor = ::open(output.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        std::fprintf(stderr, "cannot open the output file\n");
        return 1;
    }
    FileDescriptor file(descriptor);
    CabUnpacking result = unpackCabEntry(cabinet->bytes(), name, maxBytes, [&](std::span<const std::byte> bytes) {
        return file.writeAll(bytes);
    });
    if (result != CabUnpacking::Unpacked) {
        std::fprintf(stderr, "%s\n", std::string(cabUnpackingText(result)).c_str());
        return 1;
    }
    return 0;
}

std::filesystem::path ownProgram() {
    std::error_code failure;
    return std::filesystem::read_symlink("/proc/self/exe", failure);
}

int runQueue(const std::filesystem::path& configPath) {
    std::ifstream configFile(configPath, std::ios::binary);
    if (!configFile) {
        std::fprintf(stderr, "crashreporter-processor: cannot read %s\n", configPath.c_str());
        return 1;
    }
    std::string text((std::istreambuf_iterator<char>(configFile)), std::istreambuf_iterator<char>());
    ConfigResult parsed = parseReceiverConfig(text, std::filesystem::absolute(configPath).parent_path());
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "crashreporter-processor: %s: %s\n", configPath.c_str(), parsed.error.c_str());
        return 1;
    }
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::string error;
    IndexLocation indexLocation;
    indexLocation.sqliteFile = parsed.config.storage / "index.sqlite3";
    indexLocation.databaseUri = parsed.config.database;
    // Processing may create a group; its notice is queued here and sent by the receiver.
    indexLocation.queueGroupEvents = !parsed.config.webhookUrl.empty();
    auto index = openCrashIndex(indexLocation, error);
    if (!index) {
        std::fprintf(stderr, "crashreporter-processor: %s\n", error.c_str());
        return 1;
    }
    ProcessingSettings settings;
    settings.processorProgram = ownProgram();
    settings.dumpsFolder = parsed.config.storage / "dumps";
    settings.symbolsFolder = parsed.config.storage / "symbols";
    settings.limits = defaultProcessingLimits();
    settings.signatureFrames = parsed.config.signatureFrames;
    ProcessingQueue* running = nullptr;
    auto symbolFetcher = startSymbolFetcher(
        parsed.config, *index, settings.processorProgram, [&running] { if (running) running->wake(); },
        [](const std::string& line) { std::fprintf(stderr, "crashreporter-processor: %s\n", line.c_str()); });
    settings.symbolFetcher = symbolFetcher.get();
    ProcessingQueue queue(*index, settings);
    running = &queue;
    std::thread signalWaiter([&] {
        int received = 0;
        sigwait(&stopSignals, &received);
        std::fprintf(stderr, "crashreporter-processor: stopping\n");
        queue.stop();
    });
    std::fprintf(stderr, "crashreporter-processor: processing the queue of %s\n", parsed.config.storage.c_str());
    queue.serve();
    signalWaiter.join();
    if (symbolFetcher) symbolFetcher->stop();
    running = nullptr;
    return 0;
}

} // namespace
} // namespace crashreporter

int main(int argc, char** argv) {
    using namespace crashreporter;
    if (argc >= 5 && argc % 2 == 1 && std::strcmp(argv[1], "--dump") == 0 && std::strcmp(argv[3], "--symbols") == 0) {
        DumpJob job;
        job.dump = argv[2];
        job.symbolsFolder = argv[4];
        for (int i = 5; i + 1 < argc; i += 2) {
            std::string_view option = argv[i];
            if (option == "--unusable") job.unusableList = argv[i + 1];
            else if (option == "--progress") job.progressFile = argv[i + 1];
            else if (option == "--symbol-cpu-ms") job.symbolCpuBudget = std::chrono::milliseconds(std::atoll(argv[i + 1]));
            else return usage();
        }
        return processOneDump(job);
    }
    if (argc == 3 && std::strcmp(argv[1], "--identify") == 0) return identifyFile(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--config") == 0) return runQueue(argv[2]);
    if (argc == 6 && std::strcmp(argv[1], "--unpack") == 0) return unpackCabinet(argv[2], argv[3], argv[4], argv[5]);
    return usage();
}
