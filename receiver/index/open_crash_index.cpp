#include "receiver/index/crash_index.h"
#include "receiver/index/postgres_crash_index.h"
#include "receiver/index/sqlite_crash_index.h"

namespace crashreporter {

bool isPostgresUri(const std::string& database) {
    // The two URI schemes libpq accepts (PostgreSQL manual, 34.1.1.2).
    return database.starts_with("postgresql://") || database.starts_with("postgres://");
}

std::unique_ptr<CrashIndex> openCrashIndex(const IndexLocation& location, std::string& error) {
    // Only the URI's emptiness decides here: whatever sqliteFile holds, a non-empty URI never
    // reaches SQLite.
    if (location.databaseUri.empty())
        return SqliteCrashIndex::open(location.sqliteFile, error, location.queueGroupEvents);
    if (!isPostgresUri(location.databaseUri)) {
        error = "the database must be a URI starting with postgresql:// or postgres://";
        return nullptr;
    }
    return PostgresCrashIndex::open(location, error);
}

} // namespace crashreporter
