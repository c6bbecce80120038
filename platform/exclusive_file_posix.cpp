/*
 * Implements ExclusiveFile on POSIX: create opens a brand-new file with mode 0600 and sorts the
 * open error into Taken or Failed, and positional writes and reads then go through the stored
 * descriptor. create first closes any earlier descriptor, so one object holds at most one file.
 */
#include "platform/exclusive_file.h"
#include "platform/positional_read.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace crashreporter {

ExclusiveFile::~ExclusiveFile() { close(); }

void ExclusiveFile::close() {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
}

bool ExclusiveFile::isOpen() const { return descriptor_ >= 0; }

CreateStatus ExclusiveFile::create(const std::filesystem::path& path) {
    close();
    // O_EXCL fails on any existing name, a dangling link included; O_NOFOLLOW says
    // so again for systems that would follow a link at the last component.
    int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // ELOOP is what O_NOFOLLOW reports for a link at the last component, so it counts as the name
    // being taken.
    if (descriptor < 0) return errno == EEXIST || errno == ELOOP ? CreateStatus::Taken : CreateStatus::Failed;
    descriptor_ = descriptor;
    return CreateStatus::Created;
}

bool ExclusiveFile::writeAt(std::uint64_t offset, std::span<const std::byte> data) {
    if (descriptor_ < 0) return false;
    std::size_t done = 0;
    while (done < data.size()) {
        // Each pwrite asks for at most 2^30 bytes, so a 3 GiB buffer goes out in at least three
        // calls.
        std::size_t chunk = std::min<std::size_t>(data.size() - done, std::size_t{1} << 30);
        ssize_t put = ::pwrite(descriptor_, data.data() + done, chunk, static_cast<off_t>(offset + done));
        if (put < 0 && errno == EINTR) continue;
        // A zero return would make no progress, so it fails the write rather than looping forever.
        if (put <= 0) return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

bool ExclusiveFile::readAt(std::uint64_t offset, std::span<std::byte> output) const {
    return descriptor_ >= 0 && readExactlyAt(descriptor_, offset, output);
}

} // namespace crashreporter
