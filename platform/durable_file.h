// Durable files on POSIX (the receiver's side only), with RAII for descriptors
// and for temporary files: positional reads, whole writes, fsync of a file and
// of a folder (so that a rename survives a power cut), and atomic placement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace crashreporter {

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept : descriptor_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    bool isOpen() const { return descriptor_ >= 0; }
    int get() const { return descriptor_; }
    int release() {
        int descriptor = descriptor_;
        descriptor_ = -1;
        return descriptor;
    }

    // Exactly output.size() bytes at `offset`; false on an error or a short file.
    bool readAt(std::uint64_t offset, std::span<std::byte> output) const;
    // All of `bytes` at the current position, retrying short writes.
    bool writeAll(std::span<const std::byte> bytes) const;
    std::optional<std::uint64_t> size() const;
    bool sync() const;

private:
    int descriptor_ = -1;
};

FileDescriptor openForReading(const std::filesystem::path& path);

// fsync of a folder, so that entries created or renamed in it are durable.
bool syncFolder(const std::filesystem::path& folder);

// A new file with a unique name in `folder`, removed again when this object
// goes away unless it was moved into place with placeAt.
class TemporaryFile {
public:
    static std::optional<TemporaryFile> create(const std::filesystem::path& folder, const std::string& prefix);
    ~TemporaryFile();
    TemporaryFile(TemporaryFile&& other) noexcept;
    TemporaryFile& operator=(TemporaryFile&&) = delete;
    TemporaryFile(const TemporaryFile&) = delete;

    const FileDescriptor& file() const { return file_; }
    const std::filesystem::path& path() const { return path_; }

    // fsyncs the file, renames it to `target` (replacing nothing: a file already
    // there wins and this one is dropped) and fsyncs the target's folder.
    // Returns false when the data could not be made durable at `target`.
    bool placeAt(const std::filesystem::path& target);
    // placeAt without the folder's fsync, for a caller that fsyncs the folder
    // once for several files (group commit) before it relies on any of them.
    bool linkAt(const std::filesystem::path& target);
    // Whether linkAt (or placeAt) put this file at its target; false when a
    // file already there won.
    bool tookItsPlace() const { return linked_; }

    // Empties the file for another use under the same name, so that a busy
    // server does not create and remove a file per request. False when it
    // cannot be: it was linked into place (its data are kept there), or it
    // could not be emptied.
    bool emptyForReuse();
    // Whether the name still leads to this file (a sweep of old temporary
    // files may have removed it while it waited to be used again).
    bool stillNamed() const;

private:
    TemporaryFile(std::filesystem::path path, FileDescriptor file) : path_(std::move(path)), file_(std::move(file)) {}
    std::filesystem::path path_;
    FileDescriptor file_;
    bool placed_ = false;
    bool linked_ = false;
};

} // namespace crashreporter
