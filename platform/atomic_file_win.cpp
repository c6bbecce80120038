/*
 * Replaces a file's content on Windows: writes an unshared ".tmp" sibling and flushes it with
 * FlushFileBuffers, then MoveFileExW replaces the target, with write-through so the move is
 * flushed before the call returns.
 */
#include "platform/atomic_file.h"

#include <windows.h>

#include <algorithm>

namespace crashreporter {
namespace {

bool writeAndFlush(const std::filesystem::path& path, std::string_view content) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    std::size_t done = 0;
    while (ok && done < content.size()) {
        // WriteFile takes a DWORD length, so the content goes out in chunks of at most 1 GiB.
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1u << 30));
        DWORD written = 0;
        ok = WriteFile(file, content.data() + done, chunk, &written, nullptr) && written > 0;
        done += written;
    }
    ok = ok && FlushFileBuffers(file);
    ok = CloseHandle(file) && ok;
    return ok;
}

} // namespace

bool replaceFileContent(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::path temporary = path;
    temporary += L".tmp";
    bool replaced = writeAndFlush(temporary, content) &&
                    MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    // On any failure the temporary file is deleted and the target is left as it was.
    if (!replaced) DeleteFileW(temporary.c_str());
    return replaced;
}

} // namespace crashreporter
