// Writes the one-entry ZIP of a file in pieces, so that memory does not grow
// with the file: the local header first with a blank CRC, the entry's bytes as
// they are read (stored, or deflated by zlib), then the header again with the
// CRC and sizes in place, then the central directory and end records.
//
// The CRC is computed while the bytes go through, not in a first pass: one read
// of the dump instead of two, and the CRC is by construction that of exactly the
// bytes written, even when the file changes meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/exclusive_file.h"
#include "platform/file_system.h"
#include "upload/zip_archive.h"

namespace crashreporter {

inline constexpr std::size_t zipPieceBytes = std::size_t{1} << 20;

enum class ZipWriteStatus {
    Written,
    SourceFailed, // the source could not be read to its size at open: shrunk, gone, unreadable
    WriteFailed,  // the archive could not be written (a full disk), or the name is too long
};

struct ZipWriteResult {
    ZipWriteStatus status = ZipWriteStatus::WriteFailed;
    std::uint64_t archiveSize = 0;
    ZipEntryRecord entry;      // as the headers record it (the name is the caller's)
    bool watchedOccurs = false; // the watched byte pattern occurs somewhere in the archive
};

// Writes the archive of the first `source.size()` bytes of `source` (its size
// when it was opened: bytes added later are left out, consistently) under
// `entryName` into the empty `archive`, from offset 0. Reports whether
// `watchFor` (at most 64 bytes, non-empty) occurs anywhere in the archive's final
// bytes. `afterPiece`, when given, is called with the count of source bytes read
// so far after each piece.
ZipWriteResult writeZipStreamed(ExclusiveFile& archive, const ReadOnlyFile& source, std::string_view entryName,
                                ZipMethod method, std::string_view watchFor,
                                const std::function<void(std::uint64_t)>& afterPiece = {});

} // namespace crashreporter
