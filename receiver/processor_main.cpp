// crashreporter-processor --dump FILE --symbols FOLDER
//   Processes one stored dump with the symbol store's files and prints the
//   report (JSON) on standard output; a reason on standard error and status 1
//   when the dump cannot be read. The queue runs this under limits, one job per
//   process, so that a hostile dump or PDB costs that job only.
// crashreporter-processor --identify FILE
//   Prints the symbol-store identifier of a PE image or a PDB that a maker
//   uploaded, so that the receiver checks it against the upload's path without
//   parsing the file in the serving process.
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

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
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
#include "receiver/store/symbol_store.h"

namespace crashreporter {
namespace {

int usage() {
    std::fputs("usage: crashreporter-processor --dump FILE --symbols FOLDER\n"
               "       crashreporter-processor --identify FILE\n"
               "       crashreporter-processor --unpack CABINET NAME OUTPUT MAX-BYTES\n"
               "       crashreporter-processor --config FILE\n",
               stderr);
    return 2;
}

// The largest symbol file a job maps, as the store's own cap on uploads.
constexpr std::uint64_t maxMappedSymbolBytes = 2ull << 30;

int processOneDump(const std::filesystem::path& dumpPath, const std::filesystem::path& symbolsFolder) {
    FileMinidumpSource dump;
    if (dump.open(dumpPath) != ReadStatus::Read) {
        std::fprintf(stderr, "cannot read the dump\n");
        return 1;
    }
    StoredSymbolFiles files(symbolsFolder, maxMappedSymbolBytes);
    SymbolSources sources;
    sources.binaries = [&](const DumpModule& module) { return files.file(module.fileName(), module.binaryIdentifier()); };
    // Each PDB opened once per job, from its mapping; one that cannot be read counts as missing.
    std::map<std::string, std::unique_ptr<PdbModuleDebugInfo>> pdbs;
    sources.debugInfo = [&](const DumpModule& module) -> ModuleDebugInfo* {
        if (!module.codeView) return nullptr;
        std::string name = module.codeView->pdbFileName();
        std::string identifier = module.codeView->identifier();
        auto found = pdbs.find(name + "/" + identifier);
        if (found == pdbs.end()) {
            std::unique_ptr<PdbModuleDebugInfo> debugInfo;
            if (auto bytes = files.file(name, identifier)) {
                auto opened = PdbSymbols::fromBytes(*bytes);
                if (opened.symbols && opened.symbols->identity().identifier() == identifier)
                    debugInfo = std::make_unique<PdbModuleDebugInfo>(std::move(opened.symbols));
            }
            found = pdbs.emplace(name + "/" + identifier, std::move(debugInfo)).first;
        }
        return found->second.get();
    };
    CrashReport report = processCrash(dump, sources);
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
    if (argc == 5 && std::strcmp(argv[1], "--dump") == 0 && std::strcmp(argv[3], "--symbols") == 0)
        return processOneDump(argv[2], argv[4]);
    if (argc == 3 && std::strcmp(argv[1], "--identify") == 0) return identifyFile(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--config") == 0) return runQueue(argv[2]);
    if (argc == 6 && std::strcmp(argv[1], "--unpack") == 0) return unpackCabinet(argv[2], argv[3], argv[4], argv[5]);
    return usage();
}
