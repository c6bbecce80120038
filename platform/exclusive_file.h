// A file that this process creates new and alone: never one that was already
// there, never through a link planted at its name. Written and read back
// through the one handle that created it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

namespace crashreporter {

enum class CreateStatus {
    Created, // a new, empty file, open for reading and writing
    Taken,   // something (a file, a folder, a link) already has this name
    Failed,  // no file could be made there (no folder, no permission, ...)
};

class ExclusiveFile {
public:
    ExclusiveFile() = default;
    ~ExclusiveFile();
    ExclusiveFile(const ExclusiveFile&) = delete;
    ExclusiveFile& operator=(const ExclusiveFile&) = delete;

    // POSIX: O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600. Windows: CREATE_NEW, which
    // fails on any existing name, links included.
    CreateStatus create(const std::filesystem::path& path);
    bool isOpen() const;
    // Writes all of `data` at `offset`; false on any error or short write (a full disk).
    bool writeAt(std::uint64_t offset, std::span<const std::byte> data);
    // Reads exactly output.size() bytes at `offset`; false on any error or short read.
    bool readAt(std::uint64_t offset, std::span<std::byte> output) const;
    void close();

private:
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int descriptor_ = -1;
#endif
};

} // namespace crashreporter
