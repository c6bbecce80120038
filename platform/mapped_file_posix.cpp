/*
 * Opens a file without following a final link and checks that it is a regular, non-empty file
 * within the size cap. It then maps the file read-only and private, and hands the mapping to a
 * move-only owner that unmaps it when destroyed.
 */
#include "platform/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace crashreporter {

std::optional<MappedFile> MappedFile::open(const std::filesystem::path& path, std::uint64_t maxBytes) {
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (descriptor < 0) return std::nullopt;
    struct stat status {};
    void* address = MAP_FAILED;
    std::size_t size = 0;
    if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0 &&
        static_cast<std::uint64_t>(status.st_size) <= maxBytes) {
        size = static_cast<std::size_t>(status.st_size);
        address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
    }
    ::close(descriptor); // the mapping keeps the file
    if (address == MAP_FAILED) return std::nullopt;
    return MappedFile(address, size);
}

MappedFile::~MappedFile() {
    if (address_ != nullptr) ::munmap(address_, size_);
}

MappedFile::MappedFile(MappedFile&& other) noexcept : address_(other.address_), size_(other.size_) {
    // Emptied so that the moved-from object's destructor skips munmap.
    other.address_ = nullptr;
    other.size_ = 0;
}

} // namespace crashreporter
