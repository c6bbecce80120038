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

// InUse: a file opened with FileSharing::ReadersOnly that another process holds
// open for writing (Windows only).
enum class ReadStatus { Read, Missing, Failed, InUse };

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

// What tells one state of a file's bytes from another without reading them:
// its size and its last-write time (milliseconds since 1601-01-01 UTC, as in
// the upload key).
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t lastWriteMilliseconds = 0;
    bool operator==(const FileStamp&) const = default;
};

// Whom a ReadOnlyFile lets in while it is open.
enum class FileSharing {
    Everyone,    // other readers, writers and deleters
    // Readers only (Windows: FILE_SHARE_READ alone). A file that another process
    // holds open for writing cannot be opened (ReadStatus::InUse), and none can
    // open it for writing, or delete it, while it is open. POSIX has no such
    // lock: the same as Everyone there.
    ReadersOnly,
};

// A file opened for positional reads. Its size and last-write time are taken
// once, at open.
class ReadOnlyFile {
public:
    ReadOnlyFile() = default;
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    ReadStatus open(const std::filesystem::path& path, FileSharing sharing = FileSharing::Everyone);
    bool isOpen() const;
    std::uint64_t size() const { return stamp_.size; }
    // The size and last-write time at open.
    const FileStamp& stamp() const { return stamp_; }
    // The size and last-write time of the open file now; nothing when they cannot be read.
    std::optional<FileStamp> currentStamp() const;
    // Reads exactly output.size() bytes at `offset`; false on any error or short read.
    bool readAt(std::uint64_t offset, std::span<std::byte> output) const;

private:
    void close();
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int descriptor_ = -1;
#endif
    FileStamp stamp_;
};

} // namespace crashreporter
