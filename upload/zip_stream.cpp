#include "upload/zip_stream.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

namespace crashreporter {
namespace {

constexpr std::uint64_t largestName = 0xFFFEu;
constexpr std::size_t deflateOutputBytes = std::size_t{256} << 10;
// Level 1: on the test dumps about twice as fast as the default level 6 for a
// tenth more bytes (0.163 of the dump against 0.147); the dumps are big and the
// machines busy. Both reads must use the same level: the plan's size is the
// second read's size only then.
constexpr int deflateLevel = Z_BEST_SPEED;

// More than raw deflate can ever make of `size` bytes (zlib's deflateBound is
// size + size/4096 + size/16384 + 7 for these settings): decides up front
// whether the local header needs room for ZIP64 sizes, as the archive's size
// could not be known before its data when it was written in one pass.
std::uint64_t deflatedSizeBound(std::uint64_t size) { return size + (size >> 10) + 1024; }

using ByteSink = std::function<void(std::span<const std::byte>)>;

} // namespace

// Raw deflate (negative window bits): the ZIP entry holds no zlib wrapper.
struct ZipDeflater {
    z_stream stream{};
    bool ready = false;
    std::vector<std::byte> output = std::vector<std::byte>(deflateOutputBytes);

    ZipDeflater() { ready = deflateInit2(&stream, deflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
    ~ZipDeflater() {
        if (ready) deflateEnd(&stream);
    }
    ZipDeflater(const ZipDeflater&) = delete;
    ZipDeflater& operator=(const ZipDeflater&) = delete;

    // Compresses `input` (all of it), handing every byte made to `sink`. With
    // `finish` the stream is ended. False on a zlib error.
    bool run(std::span<const std::byte> input, bool finish, const ByteSink& sink) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(input.data()));
        stream.avail_in = static_cast<uInt>(input.size());
        int flush = finish ? Z_FINISH : Z_NO_FLUSH;
        int status = Z_OK;
        do {
            stream.next_out = reinterpret_cast<Bytef*>(output.data());
            stream.avail_out = static_cast<uInt>(output.size());
            status = deflate(&stream, flush);
            if (status == Z_STREAM_ERROR) return false;
            std::size_t made = output.size() - stream.avail_out;
            if (made > 0) sink(std::span(output).first(made));
        } while (stream.avail_out == 0 || (finish && status != Z_STREAM_END));
        return true;
    }
};

namespace {

// One stretch of a stored entry's data read on its own: the CRC of its bytes
// and its first and last bytes for the seams.
struct StretchRead {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    std::uint32_t crc = 0;
    std::vector<std::byte> head; // up to 2 * zipSeamBytes
    std::vector<std::byte> tail; // up to zipSeamBytes
    bool read = false;
};

// Keeps the first 2 * zipSeamBytes and the last zipSeamBytes of data seen piece by piece.
void keepDataEnds(std::vector<std::byte>& head, std::vector<std::byte>& tail, std::span<const std::byte> bytes) {
    std::size_t headRoom = 2 * zipSeamBytes - std::min(head.size(), 2 * zipSeamBytes);
    head.insert(head.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(headRoom, bytes.size())));
    if (bytes.size() >= zipSeamBytes) {
        tail.assign(bytes.end() - static_cast<std::ptrdiff_t>(zipSeamBytes), bytes.end());
    } else {
        tail.insert(tail.end(), bytes.begin(), bytes.end());
        if (tail.size() > zipSeamBytes) tail.erase(tail.begin(), tail.end() - static_cast<std::ptrdiff_t>(zipSeamBytes));
    }
}

void readStretch(const ReadOnlyFile& source, std::size_t index, StretchRead& stretch, std::size_t pieceBytes,
                 const ZipDataWatch& dataPiece, const std::atomic<bool>& failed) {
    std::vector<std::byte> piece(static_cast<std::size_t>(std::min<std::uint64_t>(pieceBytes, stretch.length)));
    for (std::uint64_t done = 0; done < stretch.length;) {
        if (failed.load(std::memory_order_relaxed)) return;
        std::span<std::byte> chunk = std::span(piece).first(
            static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), stretch.length - done)));
        if (!source.readAt(stretch.start + done, chunk)) return;
        stretch.crc = crc32Update(stretch.crc, chunk);
        keepDataEnds(stretch.head, stretch.tail, chunk);
        if (dataPiece) dataPiece(index, chunk);
        done += chunk.size();
    }
    stretch.read = true;
}

} // namespace

std::size_t zipReadStretches(std::uint64_t size, ZipMethod method, unsigned threads) {
    if (method != ZipMethod::Stored) return 1;
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    std::uint64_t most = std::min<std::uint64_t>({threads, zipMostStretches, size / zipStretchMinimumBytes});
    return static_cast<std::size_t>(std::max<std::uint64_t>(most, 1));
}

ZipPlanStatus planZipArchive(const ReadOnlyFile& source, std::string_view entryName, ZipMethod method,
                             ZipPlan& plan, const ZipDataWatch& dataPiece, unsigned threads) {
    if (entryName.size() > largestName) return ZipPlanStatus::TooLarge;
    const std::uint64_t size = source.size();
    ZipEntryRecord entry{entryName, method, 0, 0, size, false};
    entry.zip64 = method == ZipMethod::Stored ? sizesNeedZip64(size, size)
                                              : sizesNeedZip64(deflatedSizeBound(size), size);
    plan.dataHead.clear();
    plan.dataTail.clear();
    plan.stretchJoins.clear();

    if (method == ZipMethod::Stored) {
        // The stretches' pieces share the one piece's worth of memory.
        const std::size_t count = zipReadStretches(size, method, threads);
        std::vector<StretchRead> stretches(count);
        for (std::size_t k = 0; k < count; ++k) {
            stretches[k].start = size * k / count;
            stretches[k].length = size * (k + 1) / count - stretches[k].start;
        }
        std::atomic<bool> failed = false;
        auto run = [&](std::size_t k) {
            readStretch(source, k, stretches[k], zipPieceBytes / count, dataPiece, failed);
            if (!stretches[k].read) failed = true;
        };
        std::vector<std::thread> readers;
        for (std::size_t k = 1; k < count; ++k) {
            try {
                readers.emplace_back(run, k);
            } catch (const std::system_error&) {
                run(k); // no thread to be had: read it here
            }
        }
        run(0);
        for (std::thread& reader : readers) reader.join();
        if (failed) return ZipPlanStatus::SourceFailed;
        entry.crc = stretches[0].crc;
        for (std::size_t k = 1; k < count; ++k) {
            entry.crc = crc32Combine(entry.crc, stretches[k].crc, stretches[k].length);
            std::vector<std::byte> join = stretches[k - 1].tail;
            const std::vector<std::byte>& head = stretches[k].head;
            join.insert(join.end(), head.begin(), head.begin() + static_cast<std::ptrdiff_t>(std::min(head.size(), zipSeamBytes)));
            plan.stretchJoins.push_back(std::move(join));
        }
        plan.dataHead = std::move(stretches.front().head);
        plan.dataTail = std::move(stretches.back().tail);
        entry.compressedSize = size;
    } else {
        // Deflated: one read in order, the data seen as zlib makes it.
        std::uint64_t dataSize = 0;
        auto seeData = [&](std::span<const std::byte> bytes) {
            keepDataEnds(plan.dataHead, plan.dataTail, bytes);
            dataSize += bytes.size();
            if (dataPiece) dataPiece(0, bytes);
        };
        ZipDeflater deflater;
        if (!deflater.ready) return ZipPlanStatus::SourceFailed;
        std::vector<std::byte> piece(static_cast<std::size_t>(std::min<std::uint64_t>(zipPieceBytes, size)));
        std::uint32_t crc = 0;
        for (std::uint64_t done = 0; done < size;) {
            std::span<std::byte> chunk =
                std::span(piece).first(static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - done)));
            if (!source.readAt(done, chunk)) return ZipPlanStatus::SourceFailed;
            crc = crc32Update(crc, chunk);
            if (!deflater.run(chunk, false, seeData)) return ZipPlanStatus::SourceFailed;
            done += chunk.size();
        }
        if (!deflater.run({}, true, seeData)) return ZipPlanStatus::SourceFailed;
        entry.crc = crc;
        entry.compressedSize = dataSize;
    }

    if (!entry.zip64 && sizesNeedZip64(entry.compressedSize, entry.uncompressedSize)) return ZipPlanStatus::TooLarge;
    plan.entry = entry;
    plan.localHeader = composeLocalHeader(entry);
    plan.archiveEnd = composeArchiveEnd(entry, plan.localHeader.size() + entry.compressedSize);
    return ZipPlanStatus::Planned;
}

ZipArchiveStream::ZipArchiveStream(const ReadOnlyFile& source, const ZipPlan& plan, std::function<bool()> confirmSource)
    : source_(source), plan_(plan), confirmSource_(std::move(confirmSource)) {
    if (plan.entry.method == ZipMethod::Deflated) {
        deflater_ = std::make_unique<ZipDeflater>();
        if (!deflater_->ready) status_ = ZipStreamStatus::SourceFailed;
    }
}

ZipArchiveStream::~ZipArchiveStream() = default;

bool ZipArchiveStream::verifyData() {
    if (verified_) return true;
    bool same = sourceRead_ == plan_.entry.uncompressedSize && crc_ == plan_.entry.crc &&
                (!deflater_ || (deflateFinished_ && produced_ == plan_.entry.compressedSize));
    if (!same || (confirmSource_ && !confirmSource_())) {
        status_ = ZipStreamStatus::SourceChanged;
        return false;
    }
    verified_ = true;
    return true;
}

// The entry's data at the stream's position, which lies inside the data.
bool ZipArchiveStream::fillData(std::span<std::byte> output) {
    const std::uint64_t dataOffset = position_ - plan_.localHeader.size();
    if (!deflater_) {
        if (!source_.readAt(dataOffset, output)) {
            status_ = ZipStreamStatus::SourceFailed;
            return false;
        }
        crc_ = crc32Update(crc_, output);
        sourceRead_ += output.size();
        return true;
    }
    // Deflated: compress piece by piece, as the plan did, until enough is made.
    std::size_t filled = 0;
    const std::uint64_t size = plan_.entry.uncompressedSize;
    auto keep = [this](std::span<const std::byte> bytes) {
        pending_.insert(pending_.end(), bytes.begin(), bytes.end());
        produced_ += bytes.size();
    };
    while (filled < output.size()) {
        if (pendingStart_ == pending_.size()) {
            pending_.clear();
            pendingStart_ = 0;
            if (deflateFinished_) {
                // The source is through and its compressed bytes are fewer than planned.
                status_ = ZipStreamStatus::SourceChanged;
                return false;
            }
            // The same calls as the plan made: each piece without a flush, then the end.
            bool ran = true;
            if (sourceRead_ < size) {
                sourcePiece_.resize(
                    static_cast<std::size_t>(std::min<std::uint64_t>(zipPieceBytes, size - sourceRead_)));
                if (!source_.readAt(sourceRead_, sourcePiece_)) {
                    status_ = ZipStreamStatus::SourceFailed;
                    return false;
                }
                crc_ = crc32Update(crc_, sourcePiece_);
                sourceRead_ += sourcePiece_.size();
                ran = deflater_->run(sourcePiece_, false, keep);
            } else {
                ran = deflater_->run({}, true, keep);
                deflateFinished_ = true;
            }
            if (!ran) {
                status_ = ZipStreamStatus::SourceFailed;
                return false;
            }
            // More than planned: the bytes cannot be what the headers announce.
            if (produced_ > plan_.entry.compressedSize) {
                status_ = ZipStreamStatus::SourceChanged;
                return false;
            }
            continue;
        }
        std::size_t count = std::min(output.size() - filled, pending_.size() - pendingStart_);
        std::memcpy(output.data() + filled, pending_.data() + pendingStart_, count);
        pendingStart_ += count;
        filled += count;
    }
    return true;
}

bool ZipArchiveStream::read(std::uint64_t offset, std::span<std::byte> output) {
    if (status_ != ZipStreamStatus::Streaming || offset != position_) {
        if (status_ == ZipStreamStatus::Streaming) status_ = ZipStreamStatus::SourceFailed;
        return false;
    }
    const std::uint64_t headerEnd = plan_.localHeader.size();
    const std::uint64_t dataEnd = headerEnd + plan_.entry.compressedSize;
    const std::uint64_t total = plan_.archiveSize();
    if (output.size() > total - position_) {
        status_ = ZipStreamStatus::SourceFailed;
        return false;
    }
    std::size_t filled = 0;
    while (filled < output.size()) {
        std::span<std::byte> room = output.subspan(filled);
        std::size_t count = 0;
        if (position_ < headerEnd) {
            count = static_cast<std::size_t>(std::min<std::uint64_t>(room.size(), headerEnd - position_));
            std::memcpy(room.data(), plan_.localHeader.data() + position_, count);
        } else if (position_ < dataEnd) {
            count = static_cast<std::size_t>(std::min<std::uint64_t>(room.size(), dataEnd - position_));
            if (!fillData(room.first(count))) return false;
        } else {
            // Nothing after the data leaves before the data are known to be the planned ones.
            if (!verifyData()) return false;
            count = static_cast<std::size_t>(std::min<std::uint64_t>(room.size(), total - position_));
            std::memcpy(room.data(), plan_.archiveEnd.data() + (position_ - dataEnd), count);
        }
        filled += count;
        position_ += count;
    }
    if (position_ == total) status_ = ZipStreamStatus::Done;
    return true;
}

} // namespace crashreporter
