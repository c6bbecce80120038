// Small file-system operations shared by the registrations, the ledger, dump
// discovery and the upload. None of them logs anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace crashreporter {

using ByteBuffer = std::vector<std::byte>;

// The regular files directly inside `folder` (links followed) whose extension,
// with A-Z folded to lower case, equals one of `extensions` (given in lower
// case, dot included). Listing order is the file system's. A folder that cannot
// be listed gives an empty list; an error part-way keeps the entries found so far.
std::vector<std::filesystem::path> listFilesWithExtensions(const std::filesystem::path& folder,
                                                           const std::vector<std::string>& extensions);

// True when the extension of `fileName` (from its last dot, unless that dot is
// its first character) equals `wanted` once A-Z are folded to lower case.
bool hasExtension(const std::filesystem::path& fileName, std::string_view wanted);

enum class ReadStatus { Read, Missing, Failed };

// Reads a whole file, opened shared so that others may go on using it.
// Missing: nothing is at the path. Failed: something is there but it could not
// be read (locked, denied, a folder, an I/O error, too large for memory).
ReadStatus readWholeFile(const std::filesystem::path& path, std::string& text);
ReadStatus readWholeFile(const std::filesystem::path& path, ByteBuffer& bytes);

// The whole file, or empty when it cannot be read.
ByteBuffer readFileBytes(const std::filesystem::path& path);
std::string readTextFile(const std::filesystem::path& path);

// Raised by narrowPathText when a character has no form in the file-system code page.
class PathConversionError : public std::system_error {
public:
    using std::system_error::system_error;
};

// The path as narrow text in the file-system code page (on Windows the ANSI code
// page, no best-fit mapping, no default character; on POSIX the path's own bytes).
// Raises PathConversionError when a character cannot be represented.
std::string narrowPathText(const std::filesystem::path& path);

// The path as UTF-8 (on Windows an unpaired surrogate becomes U+FFFD).
std::string utf8PathText(const std::filesystem::path& path);

// narrowPathText, or the UTF-8 form for a name the code page cannot represent,
// so that such a file is still keyed, logged and uploaded.
std::string narrowPathTextOrUtf8(const std::filesystem::path& path);

// The last-write time (links followed) in milliseconds since 1601-01-01 UTC,
// truncated toward zero; nothing when it cannot be read.
std::optional<std::int64_t> lastWriteTimeMilliseconds(const std::filesystem::path& path);

// A file opened for positional reads, shared with other readers, writers and
// deleters. Its size is taken once, at open.
class ReadOnlyFile {
public:
    ReadOnlyFile() = default;
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    ReadStatus open(const std::filesystem::path& path);
    bool isOpen() const;
    std::uint64_t size() const { return size_; }
    // Reads exactly output.size() bytes at `offset`; false on any error or short read.
    bool readAt(std::uint64_t offset, std::span<std::byte> output) const;

private:
    void close();
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int descriptor_ = -1;
#endif
    std::uint64_t size_ = 0;
};

} // namespace crashreporter
