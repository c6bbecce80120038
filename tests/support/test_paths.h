// Where the unit tests find their data and may write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace crashreporter::testing {

// tests/testdata/<name> of the source tree.
std::filesystem::path testDataPath(const std::string& name);

// An empty folder of this test process's own, made anew on each call.
std::filesystem::path scratchFolder(const std::string& name);

// Writes `content` to `path`, making its folders first.
void writeFile(const std::filesystem::path& path, const std::string& content);

// Sets a file's last-write time to a Unix time with microseconds, at full precision.
void setLastWriteTime(const std::filesystem::path& path, std::int64_t unixSeconds, std::int64_t microseconds);

// Sets or (value nullptr) removes an environment variable of this process.
void setEnvironment(const char* name, const char* value);

} // namespace crashreporter::testing
