/*
 * Maps SHA-256 names to files in the dumps folder and back. storedDumpPath builds <hex>.dmp, and
 * sha256OfDumpFileName accepts exactly that form and nothing else. Both lookups stat candidates
 * with lstat, so only regular files are reported; listStoredDumps skips every other name without
 * error.
 */
#include "receiver/store/stored_dumps.h"

#include <sys/stat.h>

#include <system_error>

namespace crashreporter {

std::filesystem::path storedDumpPath(const std::filesystem::path& dumpsFolder, std::string_view sha256) {
    return dumpsFolder / (std::string(sha256) + ".dmp");
}

// The name must be exactly 68 characters; upper-case hex or any other ending gives nothing.
std::optional<std::string> sha256OfDumpFileName(std::string_view fileName) {
    constexpr std::size_t hexDigits = 64;
    if (fileName.size() != hexDigits + 4 || fileName.substr(hexDigits) != ".dmp") return std::nullopt;
    for (char c : fileName.substr(0, hexDigits))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    return std::string(fileName.substr(0, hexDigits));
}

namespace {

std::optional<StoredDumpFile> statStoredDump(std::string sha256, const std::filesystem::path& path) {
    struct stat status {};
    // lstat: a link placed in the folder is not a dump the receiver stored.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    // Seconds and nanoseconds are combined into milliseconds, dropping the rest: 1 s and 999999999
    // ns give 1999.
    std::int64_t modifiedMs = std::int64_t{status.st_mtim.tv_sec} * 1000 + std::int64_t{status.st_mtim.tv_nsec} / 1000000;
    return StoredDumpFile{std::move(sha256), path, static_cast<std::uint64_t>(status.st_size), modifiedMs};
}

} // namespace

std::optional<StoredDumpFile> storedDumpFile(const std::filesystem::path& dumpsFolder, std::string_view sha256) {
    // Checking the name it would build rejects any sha256 that is not 64 lower-case hex digits, so
    // text such as "/" or ".." never reaches the path.
    if (!sha256OfDumpFileName(std::string(sha256) + ".dmp")) return std::nullopt;
    return statStoredDump(std::string(sha256), storedDumpPath(dumpsFolder, sha256));
}

std::optional<std::vector<StoredDumpFile>> listStoredDumps(const std::filesystem::path& dumpsFolder) {
    std::error_code failure;
    // The error_code form makes an unreadable folder return nothing instead of throwing.
    std::filesystem::directory_iterator entries(dumpsFolder, failure);
    if (failure) return std::nullopt;
    std::vector<StoredDumpFile> dumps;
    for (const auto& entry : entries) {
        auto sha256 = sha256OfDumpFileName(entry.path().filename().native());
        // Entries that fail lstat or are not regular files are dropped, so a file that vanishes
        // mid-listing is simply left out.
        if (!sha256) continue;
        if (auto dump = statStoredDump(std::move(*sha256), entry.path())) dumps.push_back(std::move(*dump));
    }
    return dumps;
}

} // namespace crashreporter
