// Reading the one entry of an uploaded ZIP archive (APPNOTE 6.3.x): the end
// records at the back of the file (ZIP64 included), the central directory
// header, the local header, and a streaming decoder for stored or raw-deflate
// data that checks the CRC-32 and the size the directory promises.
//
// The parsing functions are pure over the bytes the caller read from the file;
// the caller reads the pieces they ask for (the tail, the central directory,
// the local header) and then streams the entry's data through ZipEntryDecoder.
// Every failure carries a short reason meant for the uploader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace crashreporter {

inline constexpr std::uint64_t zipEndRecordSize = 22;
inline constexpr std::uint64_t zipMaxCommentLength = 0xFFFF;
inline constexpr std::uint64_t zip64EndLocatorSize = 20;
inline constexpr std::uint64_t zip64EndRecordSize = 56;
inline constexpr std::uint64_t zipCentralHeaderSize = 46;
inline constexpr std::uint64_t zipLocalHeaderSize = 30;
// How many bytes at the back of the archive can hold the end records.
inline constexpr std::uint64_t zipTailSearchSize =
    zipEndRecordSize + zipMaxCommentLength + zip64EndLocatorSize + zip64EndRecordSize;

inline constexpr std::uint16_t zipMethodStored = 0;
inline constexpr std::uint16_t zipMethodDeflate = 8;

// Where the central directory lies, from the end of central directory record
// or, when that record defers to it, the ZIP64 end record.
struct ZipDirectoryLocation {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t entryCount = 0;
    std::string error; // empty on success
};

// `tail` is the last bytes of an archive of `archiveSize` bytes (at most
// zipTailSearchSize of them are looked at). The end record is the last one whose
// comment reaches exactly to the end of the file.
ZipDirectoryLocation locateZipDirectory(std::span<const std::byte> tail, std::uint64_t archiveSize);

// One central directory file header, with ZIP64 extra-field values applied.
struct ZipEntry {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint64_t localHeaderOffset = 0;
    std::string error; // empty on success
};

// Parses a central directory that must hold exactly one file header.
ZipEntry parseSingleEntryDirectory(std::span<const std::byte> directory);

// The offset of the entry's data: the local header (30 bytes and what follows)
// must carry the signature; its name and extra lengths place the data.
struct ZipDataLocation {
    std::uint64_t offset = 0;
    std::string error;
};
ZipDataLocation locateZipEntryData(std::span<const std::byte> localHeader, std::uint64_t localHeaderOffset);

// The local file header at the start of an archive read front to back, as it
// streams in (APPNOTE 4.3.7). `bytes` is what has arrived so far; while it is
// too short for the whole header (30 bytes, the name and the extra field),
// `complete` is false and nothing else is set. With the data-descriptor flag
// (bit 3) the sizes and CRC here are zero and only the central directory knows
// them; ZIP64 sizes come from the local ZIP64 extra field, which holds both.
struct ZipLocalHeader {
    bool complete = false;
    std::uint64_t length = 0; // header, name and extra field: where the data begins
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    bool hasDataDescriptor() const { return (flags & 0x0008) != 0; }
    std::string error; // empty unless the bytes cannot be a usable local header
};
ZipLocalHeader parseZipLocalHeader(std::span<const std::byte> bytes);

// Decodes an entry's data as it is fed, stored or raw deflate (zlib with
// windowBits -15), keeps the CRC-32 and refuses to produce more than
// `expectedSize` bytes, so a deflate bomb stops at the size the directory claims.
class ZipEntryDecoder {
public:
    using Output = std::function<bool(std::span<const std::byte>)>;

    ZipEntryDecoder(std::uint16_t method, std::uint64_t expectedSize);
    ~ZipEntryDecoder();
    ZipEntryDecoder(const ZipEntryDecoder&) = delete;
    ZipEntryDecoder& operator=(const ZipEntryDecoder&) = delete;

    // Decodes `input` and hands every decoded piece to `output`. False on damaged
    // data, on output beyond the expected size, or when `output` says false.
    bool feed(std::span<const std::byte> input, const Output& output);
    // After the last piece: empty when all data decoded to exactly the expected
    // size with this CRC-32 and a deflate stream reached its end, else the reason.
    std::string finish(std::uint32_t crc) const;

    const std::string& error() const { return error_; }
    std::uint64_t decodedSize() const { return decodedSize_; }

private:
    struct Inflater;
    bool emit(std::span<const std::byte> piece, const Output& output);

    std::uint16_t method_;
    std::uint64_t expectedSize_;
    std::uint64_t decodedSize_ = 0;
    std::uint32_t crc_ = 0;
    bool streamEnded_ = false;
    std::string error_;
    std::unique_ptr<Inflater> inflater_;
};

} // namespace crashreporter
