/*
 * Wraps POSIX descriptors for reading, writing and fsync, and builds on them a temporary file that
 * gets a unique name in a folder, is filled through its descriptor, and is then given a final name
 * by a hard link followed by an fsync of the target's folder. TemporaryFile ties the name on disk
 * to the object: its destructor unlinks the temporary name unless placed_ is set, and the move
 * constructor sets placed_ on the source. linkAt flushes the data before linking, and placeAt adds
 * the folder sync after it.
 */
#include "platform/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace crashreporter {

FileDescriptor::~FileDescriptor() {
    // A negative descriptor marks an empty wrapper, so a failed open or a released descriptor is
    // never closed here.
    if (descriptor_ >= 0) ::close(descriptor_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        // The held descriptor is closed before the other's is taken over, so none leaks; the self
        // check keeps self-assignment from closing its own descriptor.
        if (descriptor_ >= 0) ::close(descriptor_);
        descriptor_ = other.release();
    }
    return *this;
}

bool FileDescriptor::readAt(std::uint64_t offset, std::span<std::byte> output) const {
    while (!output.empty()) {
        // pread may return fewer bytes than asked, so the span and offset advance by what arrived:
        // with 10 bytes asked and 6 got, the next call reads 4 bytes at offset+6.
        ssize_t got = ::pread(descriptor_, output.data(), output.size(), static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        // Zero means end of file before the span was filled, so a file shorter than asked fails
        // instead of leaving bytes unset.
        if (got <= 0) return false;
        output = output.subspan(static_cast<std::size_t>(got));
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

bool FileDescriptor::writeAll(std::span<const std::byte> bytes) const {
    while (!bytes.empty()) {
        // write uses and moves the descriptor's own file position, so each call continues where
        // the last one stopped.
        ssize_t written = ::write(descriptor_, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return true;
}

std::optional<std::uint64_t> FileDescriptor::size() const {
    struct stat status {};
    if (::fstat(descriptor_, &status) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(status.st_size);
}

bool FileDescriptor::sync() const {
    return ::fsync(descriptor_) == 0;
}

FileDescriptor openForReading(const std::filesystem::path& path) {
    return FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

bool syncFolder(const std::filesystem::path& folder) {
    FileDescriptor descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return descriptor.isOpen() && descriptor.sync();
}

std::optional<TemporaryFile> TemporaryFile::create(const std::filesystem::path& folder, const std::string& prefix) {
    // mkostemp rewrites the six trailing X's in place with a unique suffix, so it needs a
    // writable, NUL-terminated copy of the pattern.
    std::string pattern = (folder / (prefix + "XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int descriptor = ::mkostemp(name.data(), O_CLOEXEC);
    if (descriptor < 0) return std::nullopt;
    return TemporaryFile(std::filesystem::path(name.data()), FileDescriptor(descriptor));
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : path_(std::move(other.path_)), file_(std::move(other.file_)), placed_(other.placed_), linked_(other.linked_) {
    other.placed_ = true; // the moved-from object owns nothing on disk
}

TemporaryFile::~TemporaryFile() {
    // An empty path_ means nothing was created; otherwise an unplaced file's name is removed.
    if (!placed_ && !path_.empty()) ::unlink(path_.c_str());
}

bool TemporaryFile::linkAt(const std::filesystem::path& target) {
    if (!file_.sync()) return false;
    // link() fails with EEXIST instead of replacing: a dump stored earlier (or
    // by a concurrent upload of the same bytes) is the same content and stays.
    if (::link(path_.c_str(), target.c_str()) == 0) {
        linked_ = true;
        return true;
    }
    // EEXIST counts as success but leaves linked_ false, so emptyForReuse still accepts this file
    // afterwards.
    return errno == EEXIST;
}

bool TemporaryFile::emptyForReuse() {
    // A linked file shares its data with the target name, so truncating it would empty the stored
    // copy too.
    if (linked_ || placed_ || !file_.isOpen()) return false;
    return ::ftruncate(file_.get(), 0) == 0 && ::lseek(file_.get(), 0, SEEK_SET) == 0;
}

bool TemporaryFile::stillNamed() const {
    struct stat named {};
    struct stat open {};
    // Compares device and inode of the path and of the open descriptor: true only while path_
    // still names this very file and not a replacement.
    return ::stat(path_.c_str(), &named) == 0 && ::fstat(file_.get(), &open) == 0 && named.st_dev == open.st_dev &&
           named.st_ino == open.st_ino;
}

bool TemporaryFile::placeAt(const std::filesystem::path& target) {
    // The folder sync makes the new directory entry durable; it runs only after the link succeeded
    // or the target already existed.
    return linkAt(target) && syncFolder(target.parent_path());
}

} // namespace crashreporter
