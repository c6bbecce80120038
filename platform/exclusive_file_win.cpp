#include "platform/exclusive_file.h"
#include "platform/positional_read.h"

#include <windows.h>

#include <algorithm>

namespace crashreporter {

ExclusiveFile::~ExclusiveFile() { close(); }

void ExclusiveFile::close() {
    if (handle_) CloseHandle(handle_);
    handle_ = nullptr;
}

bool ExclusiveFile::isOpen() const { return handle_ != nullptr; }

CreateStatus ExclusiveFile::create(const std::filesystem::path& path) {
    close();
    // CREATE_NEW fails on every existing name, reparse points included, so no
    // link can redirect the write. Others may read it, as before; the temporary
    // attribute keeps a short-lived file in the cache rather than on the disk.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return CreateStatus::Taken;
        // A folder of that name answers "access denied": it is taken all the same.
        if (error == ERROR_ACCESS_DENIED && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES)
            return CreateStatus::Taken;
        return CreateStatus::Failed;
    }
    handle_ = file;
    return CreateStatus::Created;
}

bool ExclusiveFile::writeAt(std::uint64_t offset, std::span<const std::byte> data) {
    if (!handle_) return false;
    std::size_t done = 0;
    while (done < data.size()) {
        std::uint64_t position = offset + done;
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(position);
        at.OffsetHigh = static_cast<DWORD>(position >> 32);
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
        DWORD put = 0;
        if (!WriteFile(handle_, data.data() + done, chunk, &put, &at) || put == 0) return false;
        done += put;
    }
    return true;
}

bool ExclusiveFile::readAt(std::uint64_t offset, std::span<std::byte> output) const {
    return handle_ && readExactlyAt(reinterpret_cast<std::intptr_t>(handle_), offset, output);
}

} // namespace crashreporter
