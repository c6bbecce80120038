// A ZIP file (PKWARE APPNOTE 6.3) holding exactly one entry, stored or deflated,
// with no timestamps and no data descriptor. ZIP64 records (APPNOTE 4.3.14,
// 4.3.15, 4.5.3) appear only where a size or an offset reaches 0xFFFFFFFF; below
// that the bytes are those of a plain ZIP 2.0 archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "checksum/crc32.h"

namespace crashreporter {

enum class ZipMethod : std::uint16_t {
    Stored = 0,
    Deflated = 8, // raw deflate (RFC 1951)
};

// From this value on a 32-bit size or offset goes into a ZIP64 field: readers
// take 0xFFFFFFFF itself to mean "look in the ZIP64 record".
inline constexpr std::uint64_t zip64Threshold = 0xFFFFFFFFu;

// What the headers say about the one entry.
struct ZipEntryRecord {
    std::string_view name; // written as given; flag bit 11 stays clear
    ZipMethod method = ZipMethod::Stored;
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    // Both sizes live in a ZIP64 extra field, in the local and the central header,
    // and the 32-bit fields hold 0xFFFFFFFF. Needed when a size reaches the threshold.
    bool zip64 = false;
};

bool sizesNeedZip64(std::uint64_t compressedSize, std::uint64_t uncompressedSize);

// The local file header with the name and, for zip64, its extra field: 30 + n
// (+ 20) bytes. The entry's data follows it at offset 0 of the archive.
std::vector<std::byte> composeLocalHeader(const ZipEntryRecord& entry);

// Everything after the entry's data: the central directory header with the name
// (and the zip64 extra field), then, when the entry is zip64 or the directory
// starts at or past the threshold, the zip64 end of central directory record and
// its locator, and last the end of central directory record.
std::vector<std::byte> composeArchiveEnd(const ZipEntryRecord& entry, std::uint64_t centralDirectoryOffset);

// The complete archive of one stored entry held in memory: local header, name,
// data, central directory header, name again, end record (98 + 2n + d bytes).
// Nothing when the entry would need ZIP64 or a name longer than the 16-bit field;
// those go through the streamed archive (upload/zip_stream.h).
std::optional<std::vector<std::byte>> composeZipArchive(std::string_view entryName, std::span<const std::byte> data);

// Composes the archive in memory and writes it to `zipPath` with one write,
// replacing any file there. True when the file was opened and written without
// an error. An archive that does not fit is refused before any file is created.
bool writeZipArchive(const std::filesystem::path& zipPath, std::string_view entryName,
                     std::span<const std::byte> data);

} // namespace crashreporter
