/*
 * Pulls the single dump out of a ZIP upload as its bytes arrive, driven by the stage in feed().
 * The local header is gathered in pending_ until parseZipLocalHeader reports it complete. The
 * entry's data then passes through ZipEntryDecoder into the hash and a batching buffer bound for
 * output_, and the bytes after the data stay in pending_ as the tail. finish() checks the
 * decoder's size and CRC and that the tail's central directory describes that same entry, and only
 * then writes the last batch. A header that defers its sizes switches to spooling the whole
 * archive for extractSingleDump, and any failure records its first reason and drops buffered
 * bytes.
 */
#include "receiver/store/streamed_extraction.h"

#include "receiver/store/store_limits.h"

#include <algorithm>

namespace crashreporter {
namespace {

// Everything after one entry's data: a central directory of one header (three
// 16-bit lengths) and the end records with the longest comment.
constexpr std::uint64_t maxTailBytes = zipCentralHeaderSize + 3 * 0xFFFF + zipTailSearchSize;

// What the dump's pieces gather to before one write.
constexpr std::size_t writeBatchBytes = 64 * 1024;

} // namespace

StreamedDumpExtraction::StreamedDumpExtraction(const FileDescriptor& output, std::filesystem::path spoolFolder,
                                               std::uint64_t maxDumpBytes, std::uint64_t maxExpansionRatio)
    : output_(output), spoolFolder_(std::move(spoolFolder)), maxDumpBytes_(maxDumpBytes),
      maxExpansionRatio_(maxExpansionRatio) {}

// Only the first failure is kept: a later call leaves the earlier reason and storage flag in
// place. Assigning empty vectors releases the buffers' memory, not just their contents. It always
// returns false, so callers can return its result directly.
bool StreamedDumpExtraction::fail(std::string reason, bool storage) {
    if (stage_ == Stage::Failed) return false;
    stage_ = Stage::Failed;
    failure_.error = std::move(reason);
    failure_.storageFailed = storage;
    pending_ = {};
    unwritten_ = {};
    return false;
}

bool StreamedDumpExtraction::writeOut(std::span<const std::byte> piece) {
    // Writes the batch first when this piece would push it past writeBatchBytes, so a batch never
    // exceeds 64 KiB. For example, 60 KiB held plus an 8 KiB piece writes the 60 KiB and then
    // buffers the 8 KiB.
    if (unwritten_.size() + piece.size() > writeBatchBytes && !flushUnwritten()) return false;
    // A piece of a whole batch or more goes straight to the file. Anything held before it was
    // already flushed by the line above, since the sum then exceeds the batch, so the bytes keep
    // their order.
    if (piece.size() >= writeBatchBytes) return output_.writeAll(piece);
    // Reserving the full batch once avoids repeated growth. clear() in flushUnwritten keeps this
    // capacity, while fail() and finish() give it back.
    if (unwritten_.capacity() < writeBatchBytes) unwritten_.reserve(writeBatchBytes);
    unwritten_.insert(unwritten_.end(), piece.begin(), piece.end());
    return true;
}

// Empties the batch whether or not the write succeeded; the caller turns a false result into a
// storage failure.
bool StreamedDumpExtraction::flushUnwritten() {
    bool written = output_.writeAll(unwritten_);
    unwritten_.clear();
    return written;
}

bool StreamedDumpExtraction::feed(std::span<const std::byte> bytes) {
    // Each pass handles one stage and consumes a prefix of bytes. LocalHeader and Data may move to
    // a later stage and loop with the rest, while Spool and Tail take everything left and return.
    while (!bytes.empty()) {
        switch (stage_) {
        case Stage::Failed:
            return false;
        case Stage::Spool:
            // Once spooling, every further byte goes unexamined into the temporary file; finish()
            // parses the archive from there.
            if (!spool_->file().writeAll(bytes)) return fail("cannot store the upload", true);
            return true;
        case Stage::Tail:
            // Written as a subtraction so it cannot overflow, because pending_ never grows past
            // maxTailBytes. A longer tail cannot be one central header plus the end records.
            if (bytes.size() > maxTailBytes - pending_.size())
                return fail("the archive must hold exactly one entry");
            pending_.insert(pending_.end(), bytes.begin(), bytes.end());
            return true;
        case Stage::Data: {
            // Takes only the entry's remaining compressed bytes. With compressedSize 1000, 900
            // received and 300 arriving, 100 go to the decoder and the other 200 loop round into
            // the tail.
            auto piece = bytes.first(
                static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), header_.compressedSize - dataReceived_)));
            if (!feedData(piece)) return false;
            bytes = bytes.subspan(piece.size());
            if (dataReceived_ == header_.compressedSize) stage_ = Stage::Tail;
            break;
        }
        case Stage::LocalHeader: {
            // Take no more than the fixed part, then no more than the whole header.
            std::size_t want = pending_.size() < zipLocalHeaderSize ? zipLocalHeaderSize - pending_.size()
                                                                    : static_cast<std::size_t>(header_.length - pending_.size());
            // Before the fixed part is in, header_.length is unknown, so want stops at
            // zipLocalHeaderSize. After that, parseZipLocalHeader has set the length from the name
            // and extra lengths, and want covers the rest.
            auto piece = bytes.first(std::min(want, bytes.size()));
            pending_.insert(pending_.end(), piece.begin(), piece.end());
            bytes = bytes.subspan(piece.size());
            // Reparsed after every piece: the signature is checked once four bytes are in, and
            // complete stays false until the name and extra field have fully arrived.
            header_ = parseZipLocalHeader(pending_);
            if (!header_.error.empty()) return fail(header_.error);
            if (!header_.complete) break;
            if (!hasDumpExtension(header_.name)) return fail("the entry is not a .dmp file");
            // With a data descriptor the header's sizes and CRC are not final. The header bytes
            // already held go first into the temporary file, and every later byte follows them
            // there.
            if (header_.hasDataDescriptor()) {
                if (auto created = TemporaryFile::create(spoolFolder_, "archive-")) spool_.emplace(std::move(*created));
                if (!spool_ || !spool_->file().writeAll(pending_)) return fail("cannot store the upload", true);
                pending_ = {};
                stage_ = Stage::Spool;
                break;
            }
            // Both limits are judged from the declared sizes before any data is decoded; the
            // decoder then refuses output beyond uncompressedSize.
            if (header_.uncompressedSize > maxDumpBytes_) return fail("the dump is larger than this server accepts");
            if (!expansionWithinBound(header_.compressedSize, header_.uncompressedSize, maxExpansionRatio_))
                return fail(expansionRefusal(maxExpansionRatio_));
            decoder_ = std::make_unique<ZipEntryDecoder>(header_.method, header_.uncompressedSize);
            if (!decoder_->error().empty()) return fail(decoder_->error());
            pending_.clear();
            // An entry with no compressed data goes straight to the tail. For deflate the decoder
            // then never sees its stream end, and finish() reports that.
            stage_ = header_.compressedSize == 0 ? Stage::Tail : Stage::Data;
            break;
        }
        }
    }
    // Reached when the bytes run out inside LocalHeader or Data.
    return stage_ != Stage::Failed;
}

// Counts the input as received only after the decoder took all of it. The callback hashes each
// decoded piece before batching it, and writeFailed tells a failed write apart from a decoder
// error, so storage failures are reported as such.
bool StreamedDumpExtraction::feedData(std::span<const std::byte> bytes) {
    bool writeFailed = false;
    auto write = [&](std::span<const std::byte> piece) {
        hash_.update(piece);
        writeFailed = !writeOut(piece);
        return !writeFailed;
    };
    if (!decoder_->feed(bytes, write))
        return writeFailed ? fail("cannot write the dump", true) : fail(decoder_->error());
    dataReceived_ += bytes.size();
    return true;
}

// Meant for after the last feed(); once failed, it keeps returning the recorded failure.
ExtractedDump StreamedDumpExtraction::finish() {
    if (stage_ == Stage::Failed) return failure_;
    if (stage_ == Stage::Spool) {
        ExtractedDump dump = extractSingleDump(spool_->file(), output_, maxDumpBytes_, maxExpansionRatio_);
        spool_.reset();
        return dump;
    }
    // Ending in LocalHeader means no complete header arrived; ending in Data means fewer
    // compressed bytes came than the header declared.
    if (stage_ != Stage::Tail) {
        fail(stage_ == Stage::LocalHeader ? "not a ZIP archive (no end of central directory record)"
                                          : "the archive ends inside the entry's data");
        return failure_;
    }
    // The decoded size and CRC are checked against the local header before the tail is examined.
    std::string problem = decoder_->finish(header_.crc);
    if (!problem.empty()) {
        fail(problem);
        return failure_;
    }

    // The central directory must describe exactly the entry that was streamed:
    // one header for a local header at offset 0, with the same name, method,
    // CRC and sizes, starting right after the data.
    const std::uint64_t dataEnd = header_.length + header_.compressedSize;
    // The tail starts at offset dataEnd, so the archive size is dataEnd plus the tail. A 40-byte
    // header, 1000 compressed bytes and a 200-byte tail give 1240, with the directory expected at
    // 1040.
    ZipDirectoryLocation directory = locateZipDirectory(pending_, dataEnd + pending_.size());
    // The comma operator runs fail() first, then returns the failure_ it filled.
    if (!directory.error.empty()) return fail(directory.error), failure_;
    if (directory.entryCount != 1) return fail("the archive must hold exactly one entry"), failure_;
    // The directory may be shorter than the tail, since the end records follow it.
    if (directory.offset != dataEnd || directory.size > pending_.size())
        return fail("the central directory does not follow the entry"), failure_;
    // Only the directory's own bytes are passed, so a byte left over after one header is reported
    // as a second entry.
    ZipEntry entry = parseSingleEntryDirectory(std::span(pending_).first(static_cast<std::size_t>(directory.size)));
    if (!entry.error.empty()) return fail(entry.error), failure_;
    if (entry.localHeaderOffset != 0 || entry.name != header_.name || entry.method != header_.method ||
        entry.crc != header_.crc || entry.compressedSize != header_.compressedSize ||
        entry.uncompressedSize != header_.uncompressedSize)
        return fail("the central directory does not match the local header"), failure_;

    // The final batch is written only after every check has passed.
    if (!flushUnwritten()) return fail("cannot write the dump", true), failure_;
    unwritten_ = {};

    ExtractedDump result;
    result.entryName = header_.name;
    // The decoder's finish() already confirmed this equals the header's uncompressedSize.
    result.size = decoder_->decodedSize();
    result.sha256 = hexText(hash_.finish());
    pending_ = {};
    return result;
}

} // namespace crashreporter
