// The index of stored crashes in SQLite: one row per distinct dump (keyed by
// its SHA-256), counting how often it arrived. WAL journal with
// synchronous=FULL, so a committed row survives a crash of the process or the
// machine. One connection, used under a mutex: every call is one short
// statement or transaction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct sqlite3;

namespace crashreporter {

struct StoredCrash {
    std::string sha256;
    std::string product;
    std::string platform;
    std::string version;
    std::string osVersion;
    std::string dumpName;
    std::uint64_t dumpSize = 0;
    bool hasException = false;
    std::uint32_t exceptionCode = 0;
    std::uint64_t exceptionAddress = 0;
    std::string moduleName; // empty when no module holds the address
    std::string moduleVersion;
    std::int64_t firstReceivedMs = 0; // Unix time, milliseconds
    std::int64_t lastReceivedMs = 0;
    std::int64_t arrivals = 0;
};

// One line of the inbox: crashes of one product version in one module.
struct ModuleSummary {
    std::string product;
    std::string version;
    std::string moduleName;
    std::int64_t crashes = 0;  // distinct dumps
    std::int64_t arrivals = 0; // uploads, duplicates included
    std::int64_t lastReceivedMs = 0;
    std::string newestSha256;
};

class CrashIndex {
public:
    // Opens or creates the database; nothing and a reason on failure.
    static std::unique_ptr<CrashIndex> open(const std::filesystem::path& file, std::string& error);
    ~CrashIndex();
    CrashIndex(const CrashIndex&) = delete;
    CrashIndex& operator=(const CrashIndex&) = delete;

    // Inserts the crash, or when its SHA-256 is known counts one more arrival
    // and updates the time last received. Returns the arrival count after the
    // committed transaction, nothing when it could not be committed.
    std::optional<std::int64_t> recordArrival(const StoredCrash& crash);
    // The same for several crashes in one transaction, so that concurrent
    // uploads share one commit (one sync of the WAL). All or none are recorded.
    bool recordArrivals(std::span<const StoredCrash> crashes);

    std::optional<StoredCrash> find(const std::string& sha256);
    // Products, then versions, then modules, each newest first.
    std::vector<ModuleSummary> moduleSummaries();
    std::vector<StoredCrash> newestCrashes(int limit);

private:
    explicit CrashIndex(sqlite3* database) : database_(database) {}
    std::mutex mutex_;
    sqlite3* database_;
};

} // namespace crashreporter
