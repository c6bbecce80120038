// How a processing job's runner and its child (the processor program) keep a
// symbol file that breaks processing from costing more than one job:
//   - the runner lists the files marked unusable in the index (a text file,
//     one "name/identifier<TAB>reason" line each); the child reads none of
//     them and reports each one its dump names as missing, with the reason;
//   - while the child reads a PDB (opens it, or looks an address up in it) the
//     PDB's key is in a progress file the runner gave it, and that time counts
//     against a CPU budget for symbol reading, past which SIGPROF ends the
//     child. A child that dies with a key in the progress file died reading
//     that file: the runner marks it and runs the job again without it.
// LLVM's PDB reader is not hardened against every crafted file (it may loop,
// crash or throw), so nothing less than a process boundary holds it.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/durable_file.h"
#include "receiver/index/crash_index.h"
#include "receiver/store/symbol_store.h"

namespace crashreporter {

// CPU time one run of a job may spend reading PDBs (opening them, looking
// addresses up): a real job spends milliseconds; a PDB that makes LLVM's reader
// loop is stopped here, well inside the run's own limits (processing_queue.h).
inline constexpr std::chrono::milliseconds defaultSymbolReadingCpu{5000};
// The unusable files a run is told of, newest first.
inline constexpr int maxUnusableSymbolsListed = 1000;

// The list as the child reads it; reasons lose their control characters.
std::string unusableSymbolListText(const std::vector<UnusableSymbolFile>& files);
// Key to reason; malformed lines are skipped.
std::map<std::string, std::string> parseUnusableSymbolList(std::string_view text);

// The key the child was reading when it ended; empty when it was reading none
// (or there is no such file).
std::string symbolFileBeingRead(const std::filesystem::path& progressFile);

// Places a checked symbol upload (placeSymbolFile): a stored file marked
// unusable is replaced by it, and its mark cleared once the new one is there.
// Failed also when the index cannot say whether the stored file is marked.
SymbolPlacement placeSymbolUpload(CrashIndex& index, TemporaryFile& file, const std::filesystem::path& symbolsFolder,
                                  const SymbolFilePath& path);

// The child's side. One per process: it owns the process's ITIMER_PROF.
class SymbolReadingWatch {
public:
    // `progressFile` empty: no progress is written (a run by hand).
    SymbolReadingWatch(const std::filesystem::path& progressFile, std::chrono::milliseconds cpuBudget);
    ~SymbolReadingWatch();
    SymbolReadingWatch(const SymbolReadingWatch&) = delete;
    SymbolReadingWatch& operator=(const SymbolReadingWatch&) = delete;

    // While one lives, `key` is in the progress file and CPU time is counted.
    class Reading {
    public:
        explicit Reading(SymbolReadingWatch& watch) : watch_(watch) {}
        ~Reading() { watch_.leave(); }
        Reading(const Reading&) = delete;
        Reading& operator=(const Reading&) = delete;

    private:
        SymbolReadingWatch& watch_;
    };
    [[nodiscard]] Reading enter(const std::string& key);

private:
    void leave();
    int progress_ = -1;
    std::chrono::microseconds left_;
};

} // namespace crashreporter
