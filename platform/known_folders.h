// The base folders every path of the program is composed from.
//
// Paths are std::filesystem::path: UTF-16 on Windows, the file system's own
// bytes on POSIX. Joining uses the path append, so a separator is put between
// two parts unless the left one is empty or already ends in one.
#pragma once

#include <filesystem>
#include <string_view>

namespace crashreporter {

enum class KnownFolder : int { UserProfile = 0, Temp = 1, ProgramData = 2, AppData = 3, Documents = 4 };

// The value of an environment variable taken as a path, unchanged; empty when unset.
// On Windows names are compared without regard to letter case.
std::filesystem::path environmentPath(std::string_view name);

// The base folder of `kind`; an empty path for a code outside the enumeration.
// Temp raises std::filesystem::filesystem_error ("temp_directory_path") when the
// platform has no usable temporary folder; the other kinds never fail.
std::filesystem::path knownFolderPath(KnownFolder kind);

// The maker's per-user folder: AppData / "Vostel Software" / "Crash Reporter".
// Composes only; nothing is created.
std::filesystem::path appDataFolder();

// Platform part: the folder that stands for UserProfile, ProgramData or AppData.
std::filesystem::path platformBaseFolder(KnownFolder kind);
// Platform part: the system temporary folder, checked to be a directory.
std::filesystem::path temporaryFolder();

} // namespace crashreporter
