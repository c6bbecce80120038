// The stored dumps: storage/dumps/<sha256 of the dump, lower-case hex>.dmp, each
// distinct dump once. Listing them is how the index is checked against the
// store (a dump without a row) and rebuilt from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crashreporter {

// The dump's file inside the dumps folder.
std::filesystem::path storedDumpPath(const std::filesystem::path& dumpsFolder, std::string_view sha256);

// The SHA-256 named by a stored dump's file name, or nothing for any other name
// (temporary files, a maker's notes): 64 lower-case hex digits and ".dmp".
std::optional<std::string> sha256OfDumpFileName(std::string_view fileName);

struct StoredDumpFile {
    std::string sha256;
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::int64_t modifiedMs = 0; // the file's last write, Unix time in milliseconds
};

// The stored dump of `sha256` as it is now; nothing when no regular file of
// that name is there (gone, or a link placed in the folder).
std::optional<StoredDumpFile> storedDumpFile(const std::filesystem::path& dumpsFolder, std::string_view sha256);

// Every stored dump in the folder, in no particular order; nothing when the
// folder cannot be listed.
std::optional<std::vector<StoredDumpFile>> listStoredDumps(const std::filesystem::path& dumpsFolder);

} // namespace crashreporter
