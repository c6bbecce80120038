/*
 * Rebuilds crash rows from the dump files kept on disk. crashFromStoredDump makes a row from a
 * dump alone, and applyDumpFacts lays what the dump says over an older row's values.
 * adoptOrphanDumps adds rows for dumps the index lacks, holding back those written at or after a
 * cutoff, and adoptOrphanDumpsAgain looks at those again later. reindexStorage builds a fresh
 * SQLite index beside the old one, keeping old rows' counts and times, then moves the old database
 * aside and renames the new one into place.
 */
#include "receiver/index/index_repair.h"

#include <unordered_map>
#include <vector>

#include "dumps/minidump_source.h"
#include "platform/durable_file.h"
#include "receiver/index/sqlite_crash_index.h"
#include "receiver/processing/crash_facts.h"
#include "receiver/processing/crash_signature.h"

namespace crashreporter {
namespace {

// The facts read from the dump itself, over whatever the row held before.
void applyDumpFacts(StoredCrash& crash, const StoredDumpFile& dump) {
    // The size is set even when the dump cannot be opened; the other facts then keep their earlier
    // values.
    crash.dumpSize = dump.size;
    FileMinidumpSource source;
    if (source.open(dump.path) != ReadStatus::Read) return;
    CrashFacts facts = readCrashFacts(source);
    crash.hasException = facts.hasException;
    crash.exceptionCode = facts.exceptionCode;
    crash.exceptionAddress = facts.exceptionAddress;
    // Cleared first so that a dump with no faulting module leaves no module from the old row.
    crash.moduleName.clear();
    crash.moduleVersion.clear();
    if (facts.faultingModule) {
        crash.moduleName = moduleFileName(facts.faultingModule->name);
        crash.moduleVersion = facts.faultingModule->version;
    }
    // As the receiver gives it at arrival, when the row has none from processing.
    if (crash.signature.empty()) crash.signature = arrivalSignature(facts);
}

bool removeIfPresent(const std::filesystem::path& file) {
    std::error_code failure;
    // The error-code overload: a file that is already gone is not an error, so this is true when
    // the file is absent or was removed.
    std::filesystem::remove(file, failure);
    return !failure;
}

std::filesystem::path withSuffix(std::filesystem::path file, const char* suffix) {
    // += appends to the name's text, so "index.sqlite3" becomes "index.sqlite3-wal" instead of
    // gaining a path component.
    file += suffix;
    return file;
}

} // namespace

StoredCrash crashFromStoredDump(const StoredDumpFile& dump) {
    StoredCrash crash;
    crash.sha256 = dump.sha256;
    crash.dumpName = dump.path.filename().string();
    // Both arrival times come from the file's modification time, with one arrival, because the
    // dump records neither.
    crash.firstReceivedMs = crash.lastReceivedMs = dump.modifiedMs;
    crash.arrivals = 1;
    FileMinidumpSource source;
    if (source.open(dump.path) == ReadStatus::Read) {
        // System facts are read only here, not in applyDumpFacts, so a kept old row keeps its
        // platform and OS version.
        SystemFacts system = readSystemFacts(source);
        crash.platform = system.platform;
        crash.osVersion = system.osVersion;
    }
    applyDumpFacts(crash, dump);
    return crash;
}

namespace {

std::optional<OrphanAdoption> adoptAmong(CrashIndex& index, const std::vector<StoredDumpFile>& dumps,
                                         std::int64_t writtenBeforeMs, std::string& error) {
    OrphanAdoption adoption;
    std::vector<StoredCrash> orphans;
    for (const StoredDumpFile& dump : dumps) {
        auto row = index.find(dump.sha256);
        if (!row) {
            // A failed lookup stops the whole adoption before anything is added.
            error = "cannot read the index: " + row.error;
            return std::nullopt;
        }
        if (row->has_value()) continue;
        // Dumps written at or after the cutoff are set aside in waiting instead of being adopted
        // now.
        if (dump.modifiedMs >= writtenBeforeMs) {
            adoption.waiting.push_back(dump);
            continue;
        }
        orphans.push_back(crashFromStoredDump(dump));
    }
    // Every orphan is added in one call; if it fails, addCrashes sets the error and no adoption is
    // reported.
    if (!orphans.empty() && !index.addCrashes(orphans, error)) return std::nullopt;
    adoption.adopted = orphans.size();
    adoption.tooRecent = adoption.waiting.size();
    return adoption;
}

} // namespace

std::optional<OrphanAdoption> adoptOrphanDumps(CrashIndex& index, const std::filesystem::path& dumpsFolder,
                                               std::int64_t writtenBeforeMs, std::string& error) {
    auto dumps = listStoredDumps(dumpsFolder);
    if (!dumps) {
        error = "cannot list " + dumpsFolder.string();
        return std::nullopt;
    }
    return adoptAmong(index, *dumps, writtenBeforeMs, error);
}

std::optional<OrphanAdoption> adoptOrphanDumpsAgain(CrashIndex& index, const std::filesystem::path& dumpsFolder,
                                                    const std::vector<StoredDumpFile>& waiting,
                                                    std::int64_t writtenBeforeMs, std::string& error) {
    std::vector<StoredDumpFile> now;
    for (const StoredDumpFile& dump : waiting)
        if (auto current = storedDumpFile(dumpsFolder, dump.sha256)) now.push_back(std::move(*current));
    return adoptAmong(index, now, writtenBeforeMs, error);
}

ReindexReport reindexStorage(const std::filesystem::path& storage) {
    ReindexReport report;
    const std::filesystem::path indexFile = storage / "index.sqlite3";
    const std::filesystem::path rebuilt = storage / "index.sqlite3.rebuilt";
    const std::filesystem::path kept = storage / "index.sqlite3.before-reindex";

    auto dumps = listStoredDumps(storage / "dumps");
    if (!dumps) {
        report.error = "cannot list " + (storage / "dumps").string();
        return report;
    }
    std::vector<std::string> wanted;
    for (const StoredDumpFile& dump : *dumps) wanted.push_back(dump.sha256);
    std::unordered_map<std::string, StoredCrash> oldRows;
    std::error_code failure;
    // When there is no index file, every row is built from its dump.
    if (std::filesystem::exists(indexFile, failure)) {
        for (StoredCrash& row : SqliteCrashIndex::readableRows(indexFile, wanted)) {
            // The key is copied before the row is moved, since the order in which emplace's
            // arguments are evaluated is unspecified.
            std::string key = row.sha256;
            oldRows.emplace(std::move(key), std::move(row));
        }
    }

    std::vector<StoredCrash> crashes;
    crashes.reserve(dumps->size());
    for (const StoredDumpFile& dump : *dumps) {
        auto old = oldRows.find(dump.sha256);
        if (old == oldRows.end()) {
            crashes.push_back(crashFromStoredDump(dump));
            continue;
        }
        StoredCrash crash = std::move(old->second);
        // Erased so that what remains afterwards counts the old rows without a dump.
        oldRows.erase(old);
        // A row that lost its count or times to damage takes them from the file.
        if (crash.arrivals < 1) crash.arrivals = 1;
        // For example, a firstReceivedMs of 0 takes the file's time, and a lastReceivedMs earlier
        // than that is raised to it.
        if (crash.firstReceivedMs <= 0) crash.firstReceivedMs = dump.modifiedMs;
        if (crash.lastReceivedMs < crash.firstReceivedMs) crash.lastReceivedMs = crash.firstReceivedMs;
        applyDumpFacts(crash, dump);
        crashes.push_back(std::move(crash));
        ++report.keptFromOldIndex;
    }
    report.oldRowsWithoutDump = oldRows.size();
    report.dumps = crashes.size();

    // Files left by an earlier rebuild are removed so that the new database starts empty.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) removeIfPresent(withSuffix(rebuilt, suffix));
    {
        auto index = SqliteCrashIndex::open(rebuilt, report.error);
        // On failure the old index has not been touched yet, and report.error holds the reason.
        if (!index) return report;
        if (!index->addCrashes(crashes, report.error)) return report;
    } // closing the only connection checkpoints the WAL into the file and removes it

    // The old database and its journal files move aside together, then the new one takes its name.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        std::filesystem::path from = withSuffix(indexFile, suffix);
        std::filesystem::path to = withSuffix(kept, suffix);
        // Any copy kept by an earlier reindex is replaced, so only the latest old index is kept.
        removeIfPresent(to);
        // The same error code takes a failure of either exists or rename.
        if (std::filesystem::exists(from, failure)) std::filesystem::rename(from, to, failure);
        if (failure) {
            report.error = "cannot move " + from.string() + " aside: " + failure.message();
            return report;
        }
    }
    // After the connection closed only the main file of the rebuilt index remains, so only it is
    // renamed.
    std::filesystem::rename(rebuilt, indexFile, failure);
    if (failure) {
        report.error = "cannot place the rebuilt index: " + failure.message();
        return report;
    }
    syncFolder(storage);
    return report;
}

} // namespace crashreporter
