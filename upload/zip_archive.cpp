#include "upload/zip_archive.h"

#include <algorithm>
#include <array>
#include <fstream>

namespace crashreporter {
namespace {

constexpr std::uint16_t zipVersion20 = 20; // 2.0: stored and deflated entries
constexpr std::uint16_t zipVersion45 = 45; // 4.5: ZIP64 extensions
constexpr std::size_t localHeaderSize = 30;
constexpr std::size_t zip64ExtraLocalSize = 4 + 16;   // tag, size, both sizes
constexpr std::size_t zip64EndRecordSize = 56;
constexpr std::uint16_t zip64ExtraTag = 0x0001;
constexpr std::uint32_t field32Escape = 0xFFFFFFFFu;
constexpr std::uint64_t largestName = 0xFFFEu; // 0xFFFF is the escape value

class LittleEndianWriter {
public:
    explicit LittleEndianWriter(std::vector<std::byte>& buffer) : buffer_(buffer) {}
    void u16(std::uint16_t value) { put(value, 2); }
    void u32(std::uint32_t value) { put(value, 4); }
    void u64(std::uint64_t value) { put(value, 8); }
    void bytes(std::span<const std::byte> data) { buffer_.insert(buffer_.end(), data.begin(), data.end()); }

private:
    void put(std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i) buffer_.push_back(static_cast<std::byte>((value >> (8 * i)) & 0xFF));
    }
    std::vector<std::byte>& buffer_;
};

std::span<const std::byte> nameBytes(const ZipEntryRecord& entry) {
    return std::as_bytes(std::span(entry.name.data(), entry.name.size()));
}

std::uint32_t field32(std::uint64_t value, bool escaped) {
    return escaped ? field32Escape : static_cast<std::uint32_t>(value);
}

} // namespace

bool sizesNeedZip64(std::uint64_t compressedSize, std::uint64_t uncompressedSize) {
    return compressedSize >= zip64Threshold || uncompressedSize >= zip64Threshold;
}

std::vector<std::byte> composeLocalHeader(const ZipEntryRecord& entry) {
    std::vector<std::byte> header;
    header.reserve(localHeaderSize + entry.name.size() + zip64ExtraLocalSize);
    LittleEndianWriter out(header);
    out.u32(0x04034B50); // local file header signature
    out.u16(entry.zip64 ? zipVersion45 : zipVersion20);
    out.u16(0); // flags: bit 11 clear, the name bytes are passed through as given
    out.u16(static_cast<std::uint16_t>(entry.method));
    out.u16(0); // time
    out.u16(0); // date
    out.u32(entry.crc);
    out.u32(field32(entry.compressedSize, entry.zip64));
    out.u32(field32(entry.uncompressedSize, entry.zip64));
    out.u16(static_cast<std::uint16_t>(entry.name.size()));
    out.u16(entry.zip64 ? static_cast<std::uint16_t>(zip64ExtraLocalSize) : 0);
    out.bytes(nameBytes(entry));
    if (entry.zip64) {
        // In the local header the zip64 field holds both sizes (APPNOTE 4.5.3).
        out.u16(zip64ExtraTag);
        out.u16(16);
        out.u64(entry.uncompressedSize);
        out.u64(entry.compressedSize);
    }
    return header;
}

std::vector<std::byte> composeArchiveEnd(const ZipEntryRecord& entry, std::uint64_t centralDirectoryOffset) {
    std::uint16_t version = entry.zip64 ? zipVersion45 : zipVersion20;
    std::vector<std::byte> end;
    LittleEndianWriter out(end);
    out.u32(0x02014B50); // central file header signature
    out.u16(version);    // made by: upper byte 0, MS-DOS attribute compatibility
    out.u16(version);    // needed to extract
    out.u16(0);
    out.u16(static_cast<std::uint16_t>(entry.method));
    out.u16(0); // time
    out.u16(0); // date
    out.u32(entry.crc);
    out.u32(field32(entry.compressedSize, entry.zip64));
    out.u32(field32(entry.uncompressedSize, entry.zip64));
    out.u16(static_cast<std::uint16_t>(entry.name.size()));
    // The local header sits at offset 0, which always fits: only the sizes move out.
    out.u16(entry.zip64 ? static_cast<std::uint16_t>(zip64ExtraLocalSize) : 0);
    out.u16(0); // comment length
    out.u16(0); // disk number start
    out.u16(0); // internal attributes
    out.u32(0); // external attributes
    out.u32(0); // offset of the local header
    out.bytes(nameBytes(entry));
    if (entry.zip64) {
        out.u16(zip64ExtraTag);
        out.u16(16);
        out.u64(entry.uncompressedSize);
        out.u64(entry.compressedSize);
    }
    std::uint64_t centralDirectorySize = end.size();

    bool zip64End = entry.zip64 || centralDirectoryOffset >= zip64Threshold;
    if (zip64End) {
        std::uint64_t zip64EndOffset = centralDirectoryOffset + centralDirectorySize;
        out.u32(0x06064B50); // zip64 end of central directory record
        out.u64(zip64EndRecordSize - 12); // size of the rest of the record
        out.u16(zipVersion45);
        out.u16(zipVersion45);
        out.u32(0); // this disk
        out.u32(0); // disk where the central directory starts
        out.u64(1); // records on this disk
        out.u64(1); // records in all
        out.u64(centralDirectorySize);
        out.u64(centralDirectoryOffset);
        out.u32(0x07064B50); // zip64 end of central directory locator
        out.u32(0);          // disk of the zip64 end record
        out.u64(zip64EndOffset);
        out.u32(1); // disks in all
    }
    out.u32(0x06054B50); // end of central directory signature
    out.u16(0);
    out.u16(0);
    out.u16(1);
    out.u16(1);
    out.u32(static_cast<std::uint32_t>(centralDirectorySize));
    out.u32(field32(centralDirectoryOffset, centralDirectoryOffset >= zip64Threshold));
    out.u16(0); // comment length
    return end;
}

std::optional<std::vector<std::byte>> composeZipArchive(std::string_view entryName, std::span<const std::byte> data) {
    std::uint64_t centralDirectoryOffset = localHeaderSize + entryName.size() + data.size();
    if (entryName.size() > largestName || sizesNeedZip64(data.size(), data.size()) ||
        centralDirectoryOffset >= zip64Threshold)
        return std::nullopt;

    ZipEntryRecord entry{entryName, ZipMethod::Stored, crc32(data), data.size(), data.size(), false};
    std::vector<std::byte> archive = composeLocalHeader(entry);
    std::vector<std::byte> end = composeArchiveEnd(entry, centralDirectoryOffset);
    archive.reserve(archive.size() + data.size() + end.size());
    archive.insert(archive.end(), data.begin(), data.end());
    archive.insert(archive.end(), end.begin(), end.end());
    return archive;
}

bool writeZipArchive(const std::filesystem::path& zipPath, std::string_view entryName,
                     std::span<const std::byte> data) {
    std::optional<std::vector<std::byte>> archive = composeZipArchive(entryName, data);
    if (!archive) return false;
    std::ofstream file(zipPath, std::ios::binary | std::ios::trunc);
    if (!file) return false;
    file.write(reinterpret_cast<const char*>(archive->data()), static_cast<std::streamsize>(archive->size()));
    file.flush(); // a write error held back in the stream's buffer must show before we answer
    return static_cast<bool>(file);
}

} // namespace crashreporter
