// The check tool for plug-in makers: the program's pass, read-only, shown as a
// table or as JSON, and a look inside one dump.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace crashreporter {

inline constexpr int checkToolRan = 0;
inline constexpr int checkToolBadArguments = 2;
inline constexpr int checkToolCannotRead = 1; // --dump of a file that is missing or no regular file

// Runs with the program's arguments (without the program's own name), writing
// to `out` and, for errors, to `errors`. Returns the exit status: 0 when it ran,
// 2 for arguments it does not take.
int runCheckTool(const std::vector<std::filesystem::path>& arguments, std::FILE* out, std::FILE* errors);

// Why a registration's name may catch other vendors' crashes, for each module
// path the name matches (empty when the name is safe for that module).
// `isHostExecutable`: the module is the crashed process's own executable.
std::vector<std::string> nameWarnings(std::string_view pluginName, std::string_view modulePath, bool isHostExecutable);

} // namespace crashreporter
