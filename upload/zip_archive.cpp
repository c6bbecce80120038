#include "upload/zip_archive.h"

#include <array>
#include <fstream>

namespace crashreporter {
namespace {

constexpr std::array<std::uint32_t, 256> makeCrcTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t value = i;
        for (int step = 0; step < 8; ++step) value = (value & 1) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
        table[i] = value;
    }
    return table;
}

// Computed by the compiler: no first-use initialisation to race on.
constexpr std::array<std::uint32_t, 256> crcTable = makeCrcTable();

constexpr std::uint16_t zipVersion20 = 20; // 2.0: stored entries, no ZIP64
constexpr std::size_t localHeaderSize = 30;
constexpr std::size_t centralHeaderSize = 46;
constexpr std::size_t endRecordSize = 22;
// 0xFFFF and 0xFFFFFFFF mean "look in the ZIP64 record" to readers, so they are out of reach too.
constexpr std::uint64_t largestField32 = 0xFFFFFFFEu;
constexpr std::uint64_t largestField16 = 0xFFFEu;

class LittleEndianWriter {
public:
    explicit LittleEndianWriter(std::vector<std::byte>& buffer) : buffer_(buffer) {}
    void u16(std::uint16_t value) { put(value, 2); }
    void u32(std::uint32_t value) { put(value, 4); }
    void bytes(std::span<const std::byte> data) { buffer_.insert(buffer_.end(), data.begin(), data.end()); }

private:
    void put(std::uint32_t value, int width) {
        for (int i = 0; i < width; ++i) buffer_.push_back(static_cast<std::byte>((value >> (8 * i)) & 0xFF));
    }
    std::vector<std::byte>& buffer_;
};

} // namespace

std::uint32_t crc32(std::span<const std::byte> data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::byte byte : data) crc = (crc >> 8) ^ crcTable[(crc ^ std::to_integer<std::uint32_t>(byte)) & 0xFF];
    return crc ^ 0xFFFFFFFFu;
}

std::optional<std::vector<std::byte>> composeZipArchive(std::string_view entryName, std::span<const std::byte> data) {
    std::uint64_t nameLength = entryName.size();
    std::uint64_t dataLength = data.size();
    std::uint64_t centralDirectoryOffset = localHeaderSize + nameLength + dataLength;
    if (nameLength > largestField16 || dataLength > largestField32 || centralDirectoryOffset > largestField32)
        return std::nullopt;

    auto name = std::as_bytes(std::span(entryName.data(), entryName.size()));
    std::uint32_t crc = crc32(data);
    auto n = static_cast<std::uint16_t>(nameLength);
    auto d = static_cast<std::uint32_t>(dataLength);

    std::vector<std::byte> archive;
    archive.reserve(localHeaderSize + centralHeaderSize + endRecordSize + 2 * nameLength + dataLength);
    LittleEndianWriter out(archive);

    out.u32(0x04034B50); // local file header signature
    out.u16(zipVersion20);
    out.u16(0); // flags: bit 11 clear, the name bytes are passed through as given
    out.u16(0); // stored
    out.u16(0); // time
    out.u16(0); // date
    out.u32(crc);
    out.u32(d);
    out.u32(d);
    out.u16(n);
    out.u16(0); // extra field length
    out.bytes(name);
    out.bytes(data);

    out.u32(0x02014B50); // central file header signature
    out.u16(zipVersion20); // made by: MS-DOS attribute compatibility
    out.u16(zipVersion20);
    out.u16(0);
    out.u16(0);
    out.u16(0);
    out.u16(0);
    out.u32(crc);
    out.u32(d);
    out.u32(d);
    out.u16(n);
    out.u16(0); // extra field length
    out.u16(0); // comment length
    out.u16(0); // disk number start
    out.u16(0); // internal attributes
    out.u32(0); // external attributes
    out.u32(0); // offset of the local header
    out.bytes(name);

    out.u32(0x06054B50); // end of central directory signature
    out.u16(0);
    out.u16(0);
    out.u16(1);
    out.u16(1);
    out.u32(static_cast<std::uint32_t>(centralHeaderSize + nameLength));
    out.u32(static_cast<std::uint32_t>(centralDirectoryOffset));
    out.u16(0); // comment length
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
