#include "platform/file_system.h"
#include "platform/positional_read.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

namespace crashreporter {
namespace {

// Seconds between 1601-01-01 and 1970-01-01, both UTC.
constexpr std::int64_t windowsEpochOffsetSeconds = 11644473600;

// The Windows file time of a POSIX time (100-ns ticks since 1601) divided by 10,000
// and truncated toward zero, computed in milliseconds so that no step can overflow:
// whole seconds since 1601 * 1000, plus the whole milliseconds of the fraction;
// before 1601 a fraction finer than that (at the file time's 100-ns precision)
// rounds toward zero. Times whose milliseconds do not fit in 64 bits saturate.
std::int64_t millisecondsSince1601(std::int64_t seconds, long nanoseconds) {
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
    if (seconds > most / 1000 - windowsEpochOffsetSeconds) return most;
    std::int64_t since1601 = seconds + windowsEpochOffsetSeconds;
    if (since1601 < least / 1000) return least;
    std::int64_t whole = since1601 * 1000;
    std::int64_t fraction = nanoseconds / 1000000;
    if (whole > most - fraction) return most;
    std::int64_t milliseconds = whole + fraction;
    if (milliseconds < 0 && nanoseconds % 1000000 >= 100) ++milliseconds;
    return milliseconds;
}

// Same count as a Windows file time, so a key has one form on every platform.
std::int64_t lastWriteOf(const struct stat& status) {
#ifdef __APPLE__
    const timespec& written = status.st_mtimespec;
#else
    const timespec& written = status.st_mtim;
#endif
    return millisecondsSince1601(static_cast<std::int64_t>(written.tv_sec), written.tv_nsec);
}

} // namespace

std::string narrowPathText(const std::filesystem::path& path) { return path.native(); }

std::string utf8PathText(const std::filesystem::path& path) { return path.native(); }

std::optional<std::int64_t> lastWriteTimeMilliseconds(const std::filesystem::path& path) {
    struct stat status {};
    if (path.empty() || ::stat(path.c_str(), &status) != 0) return std::nullopt;
    return lastWriteOf(status);
}

ReadOnlyFile::~ReadOnlyFile() { close(); }

void ReadOnlyFile::close() {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
    stamp_ = {};
}

bool ReadOnlyFile::isOpen() const { return descriptor_ >= 0; }

ReadStatus ReadOnlyFile::open(const std::filesystem::path& path, FileSharing) {
    close();
    if (path.empty()) return ReadStatus::Missing;
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) return errno == ENOENT || errno == ENOTDIR ? ReadStatus::Missing : ReadStatus::Failed;
    struct stat status {};
    // Only regular files are read: a folder, a pipe or a device is "there but unreadable".
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) {
        ::close(descriptor);
        return ReadStatus::Failed;
    }
    descriptor_ = descriptor;
    stamp_ = {static_cast<std::uint64_t>(status.st_size), lastWriteOf(status)};
    return ReadStatus::Read;
}

std::optional<FileStamp> ReadOnlyFile::currentStamp() const {
    struct stat status {};
    if (descriptor_ < 0 || ::fstat(descriptor_, &status) != 0 || status.st_size < 0) return std::nullopt;
    return FileStamp{static_cast<std::uint64_t>(status.st_size), lastWriteOf(status)};
}

bool readExactlyAt(std::intptr_t handle, std::uint64_t offset, std::span<std::byte> output) {
    auto descriptor = static_cast<int>(handle);
    std::size_t done = 0;
    while (done < output.size()) {
        std::size_t chunk = std::min<std::size_t>(output.size() - done, std::size_t{1} << 30);
        ssize_t got = ::pread(descriptor, output.data() + done, chunk, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

bool ReadOnlyFile::readAt(std::uint64_t offset, std::span<std::byte> output) const {
    return descriptor_ >= 0 && readExactlyAt(descriptor_, offset, output);
}

} // namespace crashreporter
