#include "upload/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

#include "upload/multipart_body.h"

namespace crashreporter {
namespace {

constexpr std::uint64_t largestName = 0xFFFEu;
constexpr std::size_t deflateOutputBytes = std::size_t{256} << 10;
// Level 1: on the test dumps about twice as fast as the default level 6 for a
// tenth more bytes (0.163 of the dump against 0.147); the dumps are big and the
// machines busy.
constexpr int deflateLevel = Z_BEST_SPEED;

// More than raw deflate can ever make of `size` bytes (zlib's deflateBound is
// size + size/4096 + size/16384 + 7 for these settings): decides up front
// whether the local header needs room for ZIP64 sizes.
std::uint64_t deflatedSizeBound(std::uint64_t size) { return size + (size >> 10) + 1024; }

// Looks for a byte pattern in the archive's bytes as they are written, piece by
// piece, with the seams between pieces covered.
class PatternWatch {
public:
    explicit PatternWatch(std::string_view pattern) : pattern_(pattern) {}
    std::size_t reach() const { return pattern_.size() - 1; }

    void feed(std::span<const std::byte> piece) {
        if (!found_) {
            std::vector<std::byte> seam(tail_);
            std::size_t lead = std::min(reach(), piece.size());
            seam.insert(seam.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(lead));
            found_ = containsBytes(seam, pattern_) || containsBytes(piece, pattern_);
        }
        // Only the last reach() bytes can start an occurrence that the next piece completes.
        if (piece.size() >= reach()) {
            tail_.assign(piece.end() - static_cast<std::ptrdiff_t>(reach()), piece.end());
        } else {
            tail_.insert(tail_.end(), piece.begin(), piece.end());
            if (tail_.size() > reach()) tail_.erase(tail_.begin(), tail_.end() - static_cast<std::ptrdiff_t>(reach()));
        }
    }

    bool found() const { return found_; }
    const std::vector<std::byte>& tail() const { return tail_; }

private:
    std::string_view pattern_;
    std::vector<std::byte> tail_;
    bool found_ = false;
};

struct DeflateStream {
    z_stream stream{};
    bool ready = false;
    ~DeflateStream() {
        if (ready) deflateEnd(&stream);
    }
};

} // namespace

ZipWriteResult writeZipStreamed(ExclusiveFile& archive, const ReadOnlyFile& source, std::string_view entryName,
                                ZipMethod method, std::string_view watchFor,
                                const std::function<void(std::uint64_t)>& afterPiece) {
    ZipWriteResult result;
    if (entryName.size() > largestName) return result;
    std::uint64_t planned = source.size();

    ZipEntryRecord entry{entryName, method, 0, 0, planned, false};
    entry.zip64 = method == ZipMethod::Stored ? sizesNeedZip64(planned, planned)
                                              : sizesNeedZip64(deflatedSizeBound(planned), planned);
    if (method == ZipMethod::Stored) entry.compressedSize = planned;
    std::vector<std::byte> header = composeLocalHeader(entry);
    if (!archive.writeAt(0, header)) return result;

    // Where the data starts: the watch sees the data as written and, at the end,
    // the final header and end records joined to the data's first and last bytes.
    const std::uint64_t dataStart = header.size();
    std::uint64_t offset = dataStart;
    PatternWatch watch(watchFor);
    std::vector<std::byte> dataHead; // the first 2 * reach() bytes of the data
    bool writeFailed = false;
    auto emit = [&](std::span<const std::byte> bytes) {
        if (writeFailed || bytes.empty()) return;
        if (!archive.writeAt(offset, bytes)) {
            writeFailed = true;
            return;
        }
        offset += bytes.size();
        std::size_t wanted = 2 * watch.reach() - std::min(dataHead.size(), 2 * watch.reach());
        std::size_t take = std::min(wanted, bytes.size());
        dataHead.insert(dataHead.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
        watch.feed(bytes);
    };

    DeflateStream deflater;
    std::vector<std::byte> deflated;
    if (method == ZipMethod::Deflated) {
        // Raw deflate (negative window bits): the ZIP entry holds no zlib wrapper.
        if (deflateInit2(&deflater.stream, deflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return result;
        deflater.ready = true;
        deflated.resize(deflateOutputBytes);
    }
    auto deflatePiece = [&](std::span<const std::byte> piece, int flush) {
        deflater.stream.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(piece.data()));
        deflater.stream.avail_in = static_cast<uInt>(piece.size());
        int status = Z_OK;
        do {
            deflater.stream.next_out = reinterpret_cast<Bytef*>(deflated.data());
            deflater.stream.avail_out = static_cast<uInt>(deflated.size());
            status = deflate(&deflater.stream, flush);
            if (status == Z_STREAM_ERROR) {
                writeFailed = true;
                return;
            }
            emit(std::span(deflated).first(deflated.size() - deflater.stream.avail_out));
        } while (!writeFailed && (deflater.stream.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END)));
    };

    std::vector<std::byte> piece(static_cast<std::size_t>(std::min<std::uint64_t>(zipPieceBytes, planned)));
    std::uint32_t crc = 0;
    for (std::uint64_t done = 0; done < planned;) {
        std::span<std::byte> chunk = std::span(piece).first(
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), planned - done)));
        if (!source.readAt(done, chunk)) {
            result.status = ZipWriteStatus::SourceFailed;
            return result;
        }
        crc = crc32Update(crc, chunk);
        if (method == ZipMethod::Deflated) deflatePiece(chunk, Z_NO_FLUSH);
        else emit(chunk);
        if (writeFailed) return result;
        done += chunk.size();
        if (afterPiece) afterPiece(done);
    }
    if (method == ZipMethod::Deflated) deflatePiece({}, Z_FINISH);
    if (writeFailed) return result;

    entry.crc = crc;
    entry.compressedSize = offset - dataStart;
    if (!entry.zip64 && sizesNeedZip64(entry.compressedSize, entry.uncompressedSize)) return result;
    std::vector<std::byte> finalHeader = composeLocalHeader(entry); // same length: only values changed
    std::vector<std::byte> end = composeArchiveEnd(entry, offset);
    if (!archive.writeAt(0, finalHeader) || !archive.writeAt(offset, end)) return result;

    // The watch saw the data; what joins it to the header and the end records is
    // looked at here. Each occurrence is no longer than reach() + 1 bytes, so it
    // lies in the data alone, or within reach() bytes of one of its ends.
    std::uint64_t dataSize = offset - dataStart;
    bool found = watch.found();
    auto holds = [&](std::initializer_list<std::span<const std::byte>> parts) {
        std::vector<std::byte> joined;
        for (auto part : parts) joined.insert(joined.end(), part.begin(), part.end());
        return containsBytes(joined, watchFor);
    };
    if (dataSize <= 2 * watch.reach()) {
        found = found || holds({finalHeader, dataHead, end});
    } else {
        found = found || holds({finalHeader, std::span(dataHead).first(watch.reach())}) ||
                holds({watch.tail(), end});
    }

    result.status = ZipWriteStatus::Written;
    result.archiveSize = offset + end.size();
    result.entry = entry;
    result.watchedOccurs = found;
    return result;
}

} // namespace crashreporter
