// A ZIP file (PKWARE APPNOTE 6.3) holding exactly one stored entry, with no
// timestamps, no extra fields and no data descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace crashreporter {

// CRC-32/ISO-HDLC (reflected polynomial 0xEDB88320), as the ZIP headers carry it.
std::uint32_t crc32(std::span<const std::byte> data);

// The complete archive bytes: local header, name, data, central directory header,
// name again, end record (98 + 2n + d bytes). Nothing when the entry does not fit
// the format's 16-bit name and 32-bit size and offset fields: those would wrap
// silently and produce a corrupt archive.
std::optional<std::vector<std::byte>> composeZipArchive(std::string_view entryName, std::span<const std::byte> data);

// Composes the archive in memory and writes it to `zipPath` with one write,
// replacing any file there. True when the file was opened and written without
// an error. An archive that does not fit the format is refused before any file
// is created.
bool writeZipArchive(const std::filesystem::path& zipPath, std::string_view entryName,
                     std::span<const std::byte> data);

} // namespace crashreporter
