#include "platform/single_instance.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/known_folders.h"

namespace crashreporter {
namespace {

// Makes every missing folder of `folder` with mode 0700, then answers whether it
// is a folder of this user that no other user may write into: only then can no
// one else plant or hold the lock file there.
bool isPrivateFolder(const std::filesystem::path& folder) {
    std::filesystem::path partial;
    for (const std::filesystem::path& part : folder) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::getuid()) return false;
    // A group that may write is tolerated only when it is the user's own.
    bool othersWrite = (status.st_mode & S_IWOTH) != 0 || ((status.st_mode & S_IWGRP) != 0 && status.st_gid != ::getgid());
    return !othersWrite;
}

} // namespace

bool acquireSingleInstance() {
    // The session's runtime folder; without one, the maker's per-user folder (where
    // the ledger lives), never a shared temporary folder where another user could
    // create and hold the lock first.
    std::filesystem::path folder = environmentPath("XDG_RUNTIME_DIR");
    if (folder.empty()) {
        folder = appDataFolder();
        if (!isPrivateFolder(folder)) return true;
    }
    std::filesystem::path lockPath =
        folder / (std::string(singleInstanceName) + "-" + std::to_string(::getuid()) + ".lock");
    // O_NOFOLLOW: a planted link must not redirect the open.
    int descriptor = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) return true;
    if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) return true; // held until the process ends
    bool heldElsewhere = errno == EWOULDBLOCK;
    ::close(descriptor);
    return !heldElsewhere;
}

} // namespace crashreporter
