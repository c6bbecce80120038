#include "platform/single_instance.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/known_folders.h"

namespace crashreporter {

bool acquireSingleInstance() {
    std::filesystem::path folder = environmentPath("XDG_RUNTIME_DIR");
    if (folder.empty()) {
        std::error_code error;
        folder = std::filesystem::temp_directory_path(error);
        if (error) return true;
    }
    std::filesystem::path lockPath =
        folder / (std::string(singleInstanceName) + "-" + std::to_string(::getuid()) + ".lock");
    // O_NOFOLLOW: in a shared temporary folder a planted link must not redirect the open.
    int descriptor = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) return true;
    if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) return true; // held until the process ends
    bool heldElsewhere = errno == EWOULDBLOCK;
    ::close(descriptor);
    return !heldElsewhere;
}

} // namespace crashreporter
