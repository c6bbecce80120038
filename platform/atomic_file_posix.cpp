/*
 * Replaces a file's content on POSIX: writes a ".tmp" sibling, fsyncs it, renames it over the
 * target and then fsyncs the folder, so after a crash the target holds either the old or the new
 * content.
 */
#include "platform/atomic_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace crashreporter {
namespace {

bool writeAndSync(const std::filesystem::path& path, std::string_view content) {
    // O_NOFOLLOW makes the open fail when the temporary name is a symbolic link; O_TRUNC empties a
    // leftover temporary file.
    int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (descriptor < 0) return false;
    bool ok = true;
    std::size_t done = 0;
    while (ok && done < content.size()) {
        ssize_t written = ::write(descriptor, content.data() + done, content.size() - done);
        // An interrupted write is retried; a zero-byte write counts as failure, so the loop cannot
        // spin.
        if (written < 0 && errno == EINTR) continue;
        ok = written > 0;
        if (ok) done += static_cast<std::size_t>(written);
    }
    ok = ok && ::fsync(descriptor) == 0;
    ok = ::close(descriptor) == 0 && ok;
    return ok;
}

// Makes the rename itself durable.
void syncFolder(const std::filesystem::path& folder) {
    int descriptor = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return;
    ::fsync(descriptor);
    ::close(descriptor);
}

} // namespace

bool replaceFileContent(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    bool replaced = writeAndSync(temporary, content) && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!replaced) {
        ::unlink(temporary.c_str());
        return false;
    }
    syncFolder(path.parent_path());
    return true;
}

} // namespace crashreporter
