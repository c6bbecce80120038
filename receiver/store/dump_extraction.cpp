/*
 * Takes the single .dmp entry out of a ZIP on disk. It reads the file's tail to locate the central
 * directory, parses the one header, checks the entry's name, declared size and expansion ratio,
 * and reads the local header to find the data. The compressed data is then streamed in 64 KiB
 * reads through ZipEntryDecoder, whose output is hashed and written together. Each refusal returns
 * an ExtractedDump carrying only an error; storageFailed marks the case where writing the output
 * failed rather than the archive.
 */
#include "receiver/store/dump_extraction.h"

#include <algorithm>
#include <array>
#include <vector>

#include "receiver/store/sha256.h"
#include "receiver/store/store_limits.h"
#include "receiver/store/zip_reader.h"

namespace crashreporter {
namespace {

// A central directory holding one header is at most this long (three 16-bit lengths).
constexpr std::uint64_t maxSingleEntryDirectorySize = zipCentralHeaderSize + 3 * 0xFFFF;

// Only error is set; entryName, size and sha256 keep their empty defaults.
ExtractedDump failed(std::string reason) {
    ExtractedDump result;
    result.error = std::move(reason);
    return result;
}

} // namespace

// Lower-cases only ASCII A-Z among the last four characters, so "CRASH.DMP" and "x.Dmp" pass.
// Names shorter than four characters fail before substr is reached.
bool hasDumpExtension(std::string_view entryName) {
    if (entryName.size() < 4) return false;
    std::string_view ending = entryName.substr(entryName.size() - 4);
    return std::equal(ending.begin(), ending.end(), ".dmp", [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
}

ExtractedDump extractSingleDump(const FileDescriptor& zip, const FileDescriptor& output, std::uint64_t maxDumpBytes,
                                std::uint64_t maxExpansionRatio) {
    auto archiveSize = zip.size();
    if (!archiveSize) return failed("cannot read the archive");

    // The tail is the last zipTailSearchSize bytes, or the whole file if it is smaller, so
    // archiveSize minus tail.size() cannot underflow.
    std::vector<std::byte> tail(static_cast<std::size_t>(std::min(*archiveSize, zipTailSearchSize)));
    if (!zip.readAt(*archiveSize - tail.size(), tail)) return failed("cannot read the archive");
    ZipDirectoryLocation directory = locateZipDirectory(tail, *archiveSize);
    if (!directory.error.empty()) return failed(directory.error);
    if (directory.entryCount != 1) return failed("the archive must hold exactly one entry");
    // A directory longer than one header with maximal name, extra and comment lengths cannot hold
    // a single entry. This check also bounds the allocation on the next line before the declared
    // size is used.
    if (directory.size > maxSingleEntryDirectorySize) return failed("the archive must hold exactly one entry");

    std::vector<std::byte> directoryBytes(static_cast<std::size_t>(directory.size));
    if (!zip.readAt(directory.offset, directoryBytes)) return failed("central directory lies outside the archive");
    ZipEntry entry = parseSingleEntryDirectory(directoryBytes);
    if (!entry.error.empty()) return failed(entry.error);
    if (!hasDumpExtension(entry.name)) return failed("the entry is not a .dmp file");
    // Both limits are checked against the directory's declared sizes before any data is read or
    // written.
    if (entry.uncompressedSize > maxDumpBytes) return failed("the dump is larger than this server accepts");
    if (!expansionWithinBound(entry.compressedSize, entry.uncompressedSize, maxExpansionRatio))
        return failed(expansionRefusal(maxExpansionRatio));

    std::array<std::byte, zipLocalHeaderSize> localHeader;
    // The local header must start before the directory; the offset test runs first, so an
    // out-of-place offset is refused without a read.
    if (entry.localHeaderOffset >= directory.offset || !zip.readAt(entry.localHeaderOffset, localHeader))
        return failed("local file header is damaged");
    ZipDataLocation data = locateZipEntryData(localHeader, entry.localHeaderOffset);
    if (!data.error.empty()) return failed(data.error);
    // The data must end where the central directory (or an earlier structure) begins.
    if (data.offset > directory.offset || entry.compressedSize > directory.offset - data.offset)
        return failed("entry data overlaps the central directory");

    ZipEntryDecoder decoder(entry.method, entry.uncompressedSize);
    Sha256 hash;
    bool writeFailed = false;
    // The hash is fed exactly the pieces handed to output, so sha256 names the bytes written. A
    // failed write returns false, which makes feed fail, and writeFailed then tells that apart
    // from a decoding error.
    auto write = [&](std::span<const std::byte> piece) {
        hash.update(piece);
        writeFailed = !output.writeAll(piece);
        return !writeFailed;
    };
    std::vector<std::byte> buffer(64 * 1024);
    // Example: compressedSize 150000 is read as 65536, 65536 and 18928 bytes.
    for (std::uint64_t done = 0; done < entry.compressedSize;) {
        auto piece = std::span(buffer).first(
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), entry.compressedSize - done)));
        if (!zip.readAt(data.offset + done, piece)) return failed("cannot read the archive");
        if (!decoder.feed(piece, write)) {
            ExtractedDump result = failed(writeFailed ? "cannot write the dump" : decoder.error());
            result.storageFailed = writeFailed;
            return result;
        }
        done += piece.size();
    }
    // Only here does the decoder compare its output against the directory's CRC-32; a non-empty
    // string refuses the upload even though the data is already written.
    std::string problem = decoder.finish(entry.crc);
    if (!problem.empty()) return failed(problem);

    ExtractedDump result;
    result.entryName = entry.name;
    // The size is the decoder's count of bytes produced, not the directory's claim.
    result.size = decoder.decodedSize();
    result.sha256 = hexText(hash.finish());
    return result;
}

} // namespace crashreporter
