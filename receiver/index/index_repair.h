// Bringing the index back in line with the stored dumps. The store is the
// record of what arrived: every stored dump is a real crash, written before its
// row, so a dump without a row (the process killed between the two, a full
// disk, a locked database) gets its row, and a damaged index can be rebuilt
// from the dumps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "receiver/index/crash_index.h"
#include "receiver/store/stored_dumps.h"

namespace crashreporter {

// The row of a stored dump whose upload is not known: the facts from the dump
// (exception, module, platform and OS version from its system information),
// one arrival at the file's last write. Product and version stay empty; the
// dump's name is its file name in the store.
StoredCrash crashFromStoredDump(const StoredDumpFile& dump);

// How old a dump without a row must be to be adopted: a younger one may be an
// upload whose row is being written now, here or by another receiver.
inline constexpr std::int64_t orphanMinimumAgeMs = 60'000;

struct OrphanAdoption {
    std::size_t adopted = 0;   // rows added
    std::size_t tooRecent = 0; // dumps without a row written at or after the cut-off: left alone
    std::vector<StoredDumpFile> waiting; // those dumps, for a later look (adoptOrphanDumpsAgain)
};

// Gives each stored dump in `dumpsFolder` without a row, last written before
// `writtenBeforeMs` (Unix ms), its row (crashFromStoredDump). A younger one
// may be another receiver's upload on a shared folder whose row is being
// written now: adopting it would count that upload twice and lose its
// product and version. Left alone, it gets its row from that upload, or from
// the uploader's resend if the upload failed, or at a later start. Nothing
// and a reason when the folder or the index cannot be read.
std::optional<OrphanAdoption> adoptOrphanDumps(CrashIndex& index, const std::filesystem::path& dumpsFolder,
                                               std::int64_t writtenBeforeMs, std::string& error);

// The same for the dumps an earlier adoption left `waiting`, each looked at
// again as it is now: one gone, or given its row meanwhile, is dropped; one
// still written at or after the cut-off waits again, with its new write time.
std::optional<OrphanAdoption> adoptOrphanDumpsAgain(CrashIndex& index, const std::filesystem::path& dumpsFolder,
                                                    const std::vector<StoredDumpFile>& waiting,
                                                    std::int64_t writtenBeforeMs, std::string& error);

struct ReindexReport {
    std::size_t dumps = 0;            // rows in the new index, one per stored dump
    std::size_t keptFromOldIndex = 0; // of them, rows whose upload details were read from the old index
    std::size_t oldRowsWithoutDump = 0; // rows of the old index whose dump is not stored; dropped
    std::string error;                // empty on success
};

// Rebuilds storage/index.sqlite3 from storage/dumps: for each stored dump its
// old row where that can still be read (product, version, times, arrival
// count), with the dump's facts read again; otherwise crashFromStoredDump. The
// old database is kept beside it as index.sqlite3.before-reindex (with its
// -wal and -shm). Run with the receiver stopped.
ReindexReport reindexStorage(const std::filesystem::path& storage);

} // namespace crashreporter
