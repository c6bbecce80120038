#include "platform/file_owner.h"

#include <sys/stat.h>
#include <unistd.h>

namespace crashreporter {

FileTrust fileOwnerTrust(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return FileTrust::Unknown;
    bool ownerTrusted = status.st_uid == 0 || status.st_uid == ::geteuid();
    // A file others may rewrite is no better than one they own.
    bool writableByOthers = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return ownerTrusted && !writableByOthers ? FileTrust::Trusted : FileTrust::Untrusted;
}

} // namespace crashreporter
