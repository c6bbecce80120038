/*
 * Reads the ZIP structures a one-entry upload needs, through ByteReader, which bounds-checks each
 * little-endian read. locateZipDirectory finds the end record in the archive's last bytes and,
 * through the ZIP64 records when present, the central directory's offset, size and entry count.
 * parseSingleEntryDirectory and parseZipLocalHeader read the one central and local header, take
 * ZIP64 sizes from the extra field, and refuse multi-disk, encrypted and unsupported entries.
 * ZipEntryDecoder turns stored or raw-deflate data into output pieces, counting size and CRC-32
 * for finish() to compare with the header.
 */
#include "receiver/store/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "checksum/crc32.h"

namespace crashreporter {
namespace {

constexpr std::uint32_t endRecordSignature = 0x06054B50;
constexpr std::uint32_t zip64EndLocatorSignature = 0x07064B50;
constexpr std::uint32_t zip64EndRecordSignature = 0x06064B50;
constexpr std::uint32_t centralHeaderSignature = 0x02014B50;
constexpr std::uint32_t localHeaderSignature = 0x04034B50;
constexpr std::uint16_t zip64ExtraId = 0x0001;
constexpr std::uint16_t flagEncrypted = 0x0001;
constexpr std::uint16_t flagStrongEncryption = 0x0040;
constexpr std::uint16_t flagMaskedHeaders = 0x2000;
constexpr std::uint32_t deferred32 = 0xFFFFFFFF; // "see the ZIP64 record"
constexpr std::uint16_t deferred16 = 0xFFFF;

// Little-endian reads that check offset + width against the span first.
class ByteReader {
public:
    explicit ByteReader(std::span<const std::byte> bytes) : bytes_(bytes) {}
    // Compares length with what remains after offset instead of adding them, so a huge offset or
    // length cannot wrap round.
    bool fits(std::uint64_t offset, std::uint64_t length) const {
        return offset <= bytes_.size() && length <= bytes_.size() - offset;
    }
    // Builds the value low byte first; an out-of-range read gives nullopt.
    std::optional<std::uint64_t> read(std::uint64_t offset, unsigned width) const {
        if (!fits(offset, width)) return std::nullopt;
        std::uint64_t value = 0;
        for (unsigned i = 0; i < width; ++i)
            value |= std::uint64_t(std::to_integer<std::uint8_t>(bytes_[offset + i])) << (8 * i);
        return value;
    }
    // An out-of-range read yields 0, so callers either test fits() first or rely on 0 failing the
    // comparison after it, as with a signature.
    std::uint16_t u16(std::uint64_t offset) const { return static_cast<std::uint16_t>(read(offset, 2).value_or(0)); }
    std::uint32_t u32(std::uint64_t offset) const { return static_cast<std::uint32_t>(read(offset, 4).value_or(0)); }
    std::uint64_t u64(std::uint64_t offset) const { return read(offset, 8).value_or(0); }
    // An out-of-range slice is empty rather than partial.
    std::span<const std::byte> slice(std::uint64_t offset, std::uint64_t length) const {
        return fits(offset, length) ? bytes_.subspan(offset, length) : std::span<const std::byte>();
    }
    std::uint64_t size() const { return bytes_.size(); }

private:
    std::span<const std::byte> bytes_;
};

ZipDirectoryLocation failedLocation(std::string reason) {
    ZipDirectoryLocation location;
    location.error = std::move(reason);
    return location;
}

} // namespace

// Offsets in the records count from the archive's start; subtracting tailOffset turns them into
// positions in tail.
ZipDirectoryLocation locateZipDirectory(std::span<const std::byte> tail, std::uint64_t archiveSize) {
    if (tail.size() > archiveSize) return failedLocation("archive size is smaller than its tail");
    // Only the last zipTailSearchSize bytes are searched; the offset arithmetic below uses the
    // trimmed size.
    if (tail.size() > zipTailSearchSize) tail = tail.last(zipTailSearchSize);
    ByteReader reader(tail);
    const std::uint64_t tailOffset = archiveSize - tail.size();

    // Scan backwards for the end record whose comment ends exactly at the end of the file.
    std::optional<std::uint64_t> endRecord;
    // Starts at the last position where a whole fixed record fits and walks down to 0; the
    // post-decrement test also runs position 0 without wrapping. A tail shorter than one record
    // runs no iteration.
    for (std::uint64_t at = tail.size() >= zipEndRecordSize ? tail.size() - zipEndRecordSize + 1 : 0; at-- > 0;) {
        // Requiring the comment to end exactly at the tail's end skips signature bytes that happen
        // to lie inside a comment. A record at position p with a 5-byte comment matches only a
        // tail of p + zipEndRecordSize + 5 bytes.
        if (reader.u32(at) == endRecordSignature && at + zipEndRecordSize + reader.u16(at + 20) == tail.size()) {
            endRecord = at;
            break;
        }
    }
    if (!endRecord) return failedLocation("not a ZIP archive (no end of central directory record)");
    const std::uint64_t end = *endRecord;
    // Both disk-number fields must be 0.
    if (reader.u16(end + 4) != 0 || reader.u16(end + 6) != 0) return failedLocation("multi-disk ZIP archives are not accepted");

    ZipDirectoryLocation location;
    location.entryCount = reader.u16(end + 10);
    location.size = reader.u32(end + 12);
    location.offset = reader.u32(end + 16);

    // The ZIP64 locator sits right before the end record, when there is one.
    bool hasLocator = end >= zip64EndLocatorSize && reader.u32(end - zip64EndLocatorSize) == zip64EndLocatorSignature;
    // Any all-ones field means its real value is only in the ZIP64 record.
    bool defers = location.entryCount == deferred16 || location.size == deferred32 || location.offset == deferred32;
    if (hasLocator) {
        const std::uint64_t locator = end - zip64EndLocatorSize;
        std::uint64_t recordOffset = reader.u64(locator + 8);
        // The locator's disk of the ZIP64 record must be 0, with at most one disk in total.
        if (reader.u32(locator + 4) != 0 || reader.u32(locator + 16) > 1)
            return failedLocation("multi-disk ZIP archives are not accepted");
        // The record must lie in the tail with room for its fixed part; the first test keeps the
        // subtraction from wrapping.
        if (recordOffset < tailOffset || !reader.fits(recordOffset - tailOffset, zip64EndRecordSize))
            return failedLocation("ZIP64 end record is out of place");
        const std::uint64_t record = recordOffset - tailOffset;
        if (reader.u32(record) != zip64EndRecordSignature) return failedLocation("ZIP64 end record is missing");
        if (reader.u32(record + 16) != 0 || reader.u32(record + 20) != 0)
            return failedLocation("multi-disk ZIP archives are not accepted");
        // The 64-bit values replace all three from the end record, whether or not each was all
        // ones.
        location.entryCount = reader.u64(record + 32);
        location.size = reader.u64(record + 40);
        location.offset = reader.u64(record + 48);
        // The central directory ends where the ZIP64 end record begins.
        if (location.offset > recordOffset || location.size > recordOffset - location.offset)
            return failedLocation("central directory lies outside the archive");
        return location;
    }
    // Values marked all ones with no locator cannot be resolved.
    if (defers) return failedLocation("ZIP64 values without a ZIP64 end record");
    // tailOffset + end is the end record's archive offset, and the directory must end at or before
    // it. With the end record at 1240 and the directory at 1040, a size of up to 200 passes.
    if (location.offset > tailOffset + end || location.size > tailOffset + end - location.offset)
        return failedLocation("central directory lies outside the archive");
    return location;
}

// The span must be exactly one central header, from the directory's start to its end.
ZipEntry parseSingleEntryDirectory(std::span<const std::byte> directory) {
    ZipEntry entry;
    ByteReader reader(directory);
    // A span too short for the signature reads as 0 and fails the first test anyway.
    if (reader.u32(0) != centralHeaderSignature || !reader.fits(0, zipCentralHeaderSize)) {
        entry.error = "central directory header is damaged";
        return entry;
    }
    entry.flags = reader.u16(8);
    entry.method = reader.u16(10);
    entry.crc = reader.u32(16);
    entry.compressedSize = reader.u32(20);
    entry.uncompressedSize = reader.u32(24);
    const std::uint16_t nameLength = reader.u16(28);
    const std::uint16_t extraLength = reader.u16(30);
    const std::uint16_t commentLength = reader.u16(32);
    const std::uint16_t diskStart = reader.u16(34);
    entry.localHeaderOffset = reader.u32(42);
    // Summed in 64 bits, so three 16-bit lengths plus the fixed part cannot overflow.
    const std::uint64_t headerLength = zipCentralHeaderSize + nameLength + extraLength + commentLength;
    // More bytes than one header means another header follows; fewer means this one is cut short.
    if (headerLength != directory.size()) {
        entry.error = directory.size() > headerLength ? "the archive must hold exactly one entry"
                                                      : "central directory header is damaged";
        return entry;
    }
    auto name = reader.slice(zipCentralHeaderSize, nameLength);
    entry.name.assign(reinterpret_cast<const char*>(name.data()), name.size());

    // The ZIP64 extended information field holds, in this order, exactly the
    // values whose 32-bit (or 16-bit) fields are all ones (APPNOTE 4.5.3).
    ByteReader extra(reader.slice(zipCentralHeaderSize + nameLength, extraLength));
    bool needsZip64 = entry.uncompressedSize == deferred32 || entry.compressedSize == deferred32 ||
                      entry.localHeaderOffset == deferred32 || diskStart == deferred16;
    bool zip64Applied = false;
    // Walks the extra field as id, length, data records. A trailing fragment under four bytes ends
    // the loop without an error.
    for (std::uint64_t at = 0; extra.fits(at, 4);) {
        std::uint16_t id = extra.u16(at);
        std::uint16_t length = extra.u16(at + 2);
        if (!extra.fits(at + 4, length)) {
            entry.error = "extra field is damaged";
            return entry;
        }
        // Only the first ZIP64 field is applied.
        if (id == zip64ExtraId && !zip64Applied) {
            ByteReader field(extra.slice(at + 4, length));
            std::uint64_t position = 0;
            // Takes the next eight bytes only for a value that was all ones, which keeps the
            // field's order. With only compressedSize all ones, its value is the field's first
            // eight bytes.
            auto take = [&](std::uint64_t& value) {
                if (value != deferred32) return true;
                if (!field.fits(position, 8)) return false;
                value = field.u64(position);
                position += 8;
                return true;
            };
            if (!take(entry.uncompressedSize) || !take(entry.compressedSize) || !take(entry.localHeaderOffset)) {
                entry.error = "ZIP64 extra field is too short";
                return entry;
            }
            // The disk-start value follows the sizes and offset as four bytes and must be 0.
            if (diskStart == deferred16 && (!field.fits(position, 4) || field.u32(position) != 0)) {
                entry.error = "multi-disk ZIP archives are not accepted";
                return entry;
            }
            zip64Applied = true;
        }
        at += 4 + length;
    }
    // The checks run in order and only the first problem is reported.
    if (needsZip64 && !zip64Applied) {
        entry.error = "ZIP64 extra field is missing";
    } else if (diskStart != 0 && diskStart != deferred16) {
        entry.error = "multi-disk ZIP archives are not accepted";
    } else if (entry.flags & (flagEncrypted | flagStrongEncryption | flagMaskedHeaders)) {
        entry.error = "encrypted entries are not accepted";
    } else if (entry.method != zipMethodStored && entry.method != zipMethodDeflate) {
        entry.error = "compression method " + std::to_string(entry.method) + " is not supported";
    } else if (entry.method == zipMethodStored && entry.compressedSize != entry.uncompressedSize) {
        entry.error = "stored entry has different sizes";
    }
    return entry;
}

// The data starts after the local header's own name and extra field, whose lengths may differ from
// the central directory's. A header at offset 100 with name length 8 and extra length 20 puts the
// data at 100 + zipLocalHeaderSize + 28.
ZipDataLocation locateZipEntryData(std::span<const std::byte> localHeader, std::uint64_t localHeaderOffset) {
    ZipDataLocation location;
    ByteReader reader(localHeader);
    if (!reader.fits(0, zipLocalHeaderSize) || reader.u32(0) != localHeaderSignature) {
        location.error = "local file header is damaged";
        return location;
    }
    location.offset = localHeaderOffset + zipLocalHeaderSize + reader.u16(26) + reader.u16(28);
    return location;
}

// Can be given a growing prefix of the header: under four bytes it returns no error and complete
// stays false. It checks the signature once four bytes are in, sets length once the fixed part is
// in, and sets complete once name and extra follow.
ZipLocalHeader parseZipLocalHeader(std::span<const std::byte> bytes) {
    ZipLocalHeader header;
    ByteReader reader(bytes);
    if (reader.fits(0, 4) && reader.u32(0) != localHeaderSignature) {
        header.error = "not a ZIP archive (no local file header at its start)";
        return header;
    }
    if (!reader.fits(0, zipLocalHeaderSize)) return header;
    const std::uint16_t nameLength = reader.u16(26);
    const std::uint16_t extraLength = reader.u16(28);
    header.length = zipLocalHeaderSize + nameLength + extraLength;
    if (!reader.fits(0, header.length)) return header;
    header.complete = true;
    header.flags = reader.u16(6);
    header.method = reader.u16(8);
    header.crc = reader.u32(14);
    header.compressedSize = reader.u32(18);
    header.uncompressedSize = reader.u32(22);
    auto name = reader.slice(zipLocalHeaderSize, nameLength);
    header.name.assign(reinterpret_cast<const char*>(name.data()), name.size());

    ByteReader extra(reader.slice(zipLocalHeaderSize + nameLength, extraLength));
    // Only the two sizes can be deferred here; the local header has no offset or disk fields.
    bool needsZip64 = header.compressedSize == deferred32 || header.uncompressedSize == deferred32;
    bool zip64Applied = false;
    for (std::uint64_t at = 0; extra.fits(at, 4);) {
        std::uint16_t id = extra.u16(at);
        std::uint16_t length = extra.u16(at + 2);
        if (!extra.fits(at + 4, length)) {
            header.error = "extra field is damaged";
            return header;
        }
        // In a local header the ZIP64 field holds both sizes, uncompressed first (APPNOTE 4.5.3).
        if (id == zip64ExtraId && !zip64Applied && needsZip64) {
            // Both 8-byte sizes must be present, so the field needs at least 16 bytes.
            if (length < 16) {
                header.error = "ZIP64 extra field is too short";
                return header;
            }
            header.uncompressedSize = extra.u64(at + 4);
            header.compressedSize = extra.u64(at + 12);
            zip64Applied = true;
        }
        at += 4 + length;
    }
    // With a data descriptor, all-ones sizes are allowed, since the real ones come after the data.
    if (needsZip64 && !zip64Applied && !header.hasDataDescriptor()) {
        header.error = "ZIP64 extra field is missing";
    } else if (header.flags & (flagEncrypted | flagStrongEncryption | flagMaskedHeaders)) {
        header.error = "encrypted entries are not accepted";
    } else if (header.method != zipMethodStored && header.method != zipMethodDeflate) {
        header.error = "compression method " + std::to_string(header.method) + " is not supported";
    } else if (!header.hasDataDescriptor() && header.method == zipMethodStored &&
               header.compressedSize != header.uncompressedSize) {
        header.error = "stored entry has different sizes";
    }
    return header;
}

// Owns the zlib stream, and calls inflateEnd only when inflateInit2 succeeded.
struct ZipEntryDecoder::Inflater {
    z_stream stream{};
    bool ready = false;
    ~Inflater() {
        if (ready) inflateEnd(&stream);
    }
};

// Problems are not thrown but left in error_, which feed() and finish() then report.
ZipEntryDecoder::ZipEntryDecoder(std::uint16_t method, std::uint64_t expectedSize)
    : method_(method), expectedSize_(expectedSize), crc_(0) {
    if (method_ == zipMethodDeflate) {
        inflater_ = std::make_unique<Inflater>();
        // Negative window bits: raw deflate data without a zlib header, as ZIP stores it.
        inflater_->ready = inflateInit2(&inflater_->stream, -15) == Z_OK;
        if (!inflater_->ready) error_ = "cannot start the decompressor";
    } else if (method_ != zipMethodStored) {
        error_ = "compression method " + std::to_string(method_) + " is not supported";
    }
}

ZipEntryDecoder::~ZipEntryDecoder() = default;

// Refuses a piece that would pass expectedSize_, compared against the remaining room so the sum
// cannot overflow. Size and CRC count each piece before output sees it.
bool ZipEntryDecoder::emit(std::span<const std::byte> piece, const Output& output) {
    if (piece.empty()) return true;
    if (piece.size() > expectedSize_ - decodedSize_) {
        error_ = "entry holds more data than its header says";
        return false;
    }
    decodedSize_ += piece.size();
    crc_ = crc32Update(crc_, piece);
    if (!output(piece)) {
        if (error_.empty()) error_ = "cannot write the entry";
        return false;
    }
    return true;
}

// Stored data passes to emit unchanged; deflate data is inflated in rounds of up to 64 KiB of
// output, each emitted before the next.
bool ZipEntryDecoder::feed(std::span<const std::byte> input, const Output& output) {
    if (!error_.empty()) return false;
    if (method_ == zipMethodStored) return emit(input, output);

    // After the stream's end only empty input is accepted.
    if (streamEnded_) {
        if (input.empty()) return true;
        error_ = "data after the end of the deflate stream";
        return false;
    }
    z_stream& stream = inflater_->stream;
    std::array<std::byte, 64 * 1024> buffer;
    while (!input.empty()) {
        // avail_in is a uInt, so larger inputs go to zlib in pieces it can count.
        auto piece = input.first(std::min<std::size_t>(input.size(), std::numeric_limits<uInt>::max()));
        input = input.subspan(piece.size());
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(piece.data()));
        stream.avail_in = static_cast<uInt>(piece.size());
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
            stream.avail_out = static_cast<uInt>(buffer.size());
            int status = inflate(&stream, Z_NO_FLUSH);
            // Z_BUF_ERROR only means no progress was possible in this round, not that the data is
            // damaged.
            if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
                error_ = "deflate data is damaged";
                return false;
            }
            if (!emit(std::span(buffer).first(buffer.size() - stream.avail_out), output)) return false;
            if (status == Z_STREAM_END) {
                streamEnded_ = true;
                // Leftover input after the end, in this call, is refused.
                if (stream.avail_in != 0 || !input.empty()) {
                    error_ = "data after the end of the deflate stream";
                    return false;
                }
                return true;
            }
            // Keeps inflating while input remains or a full output buffer shows more may be
            // pending.
            if (status == Z_BUF_ERROR && stream.avail_in == 0) break; // needs more input
        } while (stream.avail_in > 0 || stream.avail_out == 0);
    }
    return true;
}

// Returns the first problem found, or an empty string when the size and CRC match.
std::string ZipEntryDecoder::finish(std::uint32_t crc) const {
    if (!error_.empty()) return error_;
    if (method_ == zipMethodDeflate && !streamEnded_) return "deflate data ends early";
    if (decodedSize_ != expectedSize_) return "entry holds less data than its header says";
    if (crc_ != crc) return "CRC-32 of the entry does not match";
    return {};
}

} // namespace crashreporter
