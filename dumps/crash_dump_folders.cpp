/*
 * Builds the candidate crash-dump folders under the user's profile and Documents folder, and keeps
 * those that exist.
 */
#include "dumps/crash_dump_folders.h"

#include <system_error>

#include "platform/known_folders.h"

namespace crashreporter {

std::vector<std::filesystem::path> crashDumpFolderCandidates() {
    // Fetched once and shared by two of the candidates.
    std::filesystem::path profile = knownFolderPath(KnownFolder::UserProfile);
    return {
        profile / "AppData" / "Local" / "CrashDumps",
        knownFolderPath(KnownFolder::Documents) / "Steinberg" / "CrashDumps",
        profile / "AppData" / "Roaming" / "Ableton" / "Live Reports" / "Temp",
    };
}

std::vector<std::filesystem::path> collectCrashDumpFolders() {
    std::vector<std::filesystem::path> folders;
    for (std::filesystem::path& candidate : crashDumpFolderCandidates()) {
        std::error_code error;
        std::filesystem::file_status status = std::filesystem::status(candidate, error);
        // The error_code overload drops missing or inaccessible candidates without throwing.
        // exists is true for any kind of entry, so a plain file at a candidate path is kept too.
        if (!error && std::filesystem::exists(status)) folders.push_back(std::move(candidate));
    }
    return folders;
}

} // namespace crashreporter
