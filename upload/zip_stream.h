// The one-entry ZIP of a dump, made from two reads of the dump and never written
// anywhere. The first read learns what the headers carry before the data: the
// CRC-32 and, for a deflated entry, the compressed size (zlib gives the same
// bytes for the same input at the same level, so compressing twice is exact).
// The second read hands the archive's bytes out in order as the request takes
// them, computing the CRC again, and stops before the archive's last bytes when
// the dump no longer gives what the first read saw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/file_system.h"
#include "upload/zip_archive.h"

namespace crashreporter {

inline constexpr std::size_t zipPieceBytes = std::size_t{1} << 20;
// How many of the entry data's first and last bytes a plan keeps: enough for
// any byte pattern of a form's boundary line to be looked for across the joins
// of the data with the headers.
inline constexpr std::size_t zipSeamBytes = 64;
// The first read of a stored entry goes in stretches read at the same time, one
// thread each: stretch k of n covers the data's bytes [k * size / n, (k + 1) *
// size / n). At most this many, and none shorter than zipStretchMinimumBytes.
inline constexpr std::size_t zipMostStretches = 4;
inline constexpr std::uint64_t zipStretchMinimumBytes = std::uint64_t{16} << 20;

struct ZipPlan {
    ZipEntryRecord entry;                 // the name is the caller's
    std::vector<std::byte> localHeader;   // with the CRC and sizes in place
    std::vector<std::byte> archiveEnd;    // central directory and end records
    std::vector<std::byte> dataHead;      // the entry data's first bytes, up to 2 * zipSeamBytes
    std::vector<std::byte> dataTail;      // its last bytes, up to zipSeamBytes
    // Where stretch k meets stretch k + 1: the last zipSeamBytes of the one and
    // the first zipSeamBytes of the other.
    std::vector<std::vector<std::byte>> stretchJoins;
    std::uint64_t archiveSize() const {
        return localHeader.size() + entry.compressedSize + archiveEnd.size();
    }
};

enum class ZipPlanStatus {
    Planned,
    SourceFailed, // the source could not be read to its size at open: shrunk, gone, unreadable
    TooLarge,     // the name does not fit its 16-bit field
};

// Sees the entry's data (as the archive holds it: stored or deflated) piece by
// piece, in order within each stretch. Different stretches are seen on
// different threads at the same time.
using ZipDataWatch = std::function<void(std::size_t stretch, std::span<const std::byte> piece)>;

// How many stretches the first read of `size` bytes takes with `method` (1 for
// a deflated entry, whose bytes come in order), given `threads` to read with.
std::size_t zipReadStretches(std::uint64_t size, ZipMethod method, unsigned threads);

// The first read: the archive of the first `source.size()` bytes of `source`
// under `entryName`, read in zipReadStretches(size, method, `threads`)
// stretches (0: as many threads as the machine runs at once).
ZipPlanStatus planZipArchive(const ReadOnlyFile& source, std::string_view entryName, ZipMethod method,
                             ZipPlan& plan, const ZipDataWatch& dataPiece = {}, unsigned threads = 0);

struct ZipDeflater; // zlib's raw deflate at the level both reads use

enum class ZipStreamStatus {
    Streaming,
    Done,
    SourceFailed,  // the source could not be read
    SourceChanged, // it no longer gives the planned CRC and sizes, or confirmSource said no
};

// The second read: the archive's bytes, header, data and end records, in order.
class ZipArchiveStream {
public:
    // `source` and `plan` must outlive the stream. `confirmSource`, when given, is
    // asked once the data are through and match the plan, before any byte after
    // them is handed out; false stops the stream as SourceChanged.
    ZipArchiveStream(const ReadOnlyFile& source, const ZipPlan& plan, std::function<bool()> confirmSource = {});
    ~ZipArchiveStream();
    ZipArchiveStream(const ZipArchiveStream&) = delete;
    ZipArchiveStream& operator=(const ZipArchiveStream&) = delete;

    // Fills `output` with the archive's bytes at `offset`, which must be where the
    // last read ended (0 at first). False, for good, when the source cannot be
    // read or has changed: status() says which.
    bool read(std::uint64_t offset, std::span<std::byte> output);
    ZipStreamStatus status() const { return status_; }

private:
    bool fillData(std::span<std::byte> output);
    bool verifyData();

    const ReadOnlyFile& source_;
    const ZipPlan& plan_;
    std::function<bool()> confirmSource_;
    ZipStreamStatus status_ = ZipStreamStatus::Streaming;
    std::uint64_t position_ = 0;   // in the archive
    std::uint64_t sourceRead_ = 0; // source bytes read and checked into the CRC
    std::uint32_t crc_ = 0;
    bool verified_ = false;
    // Deflated entries: compressed bytes made but not yet handed out.
    std::unique_ptr<ZipDeflater> deflater_;
    bool deflateFinished_ = false;
    std::vector<std::byte> sourcePiece_;
    std::vector<std::byte> pending_;
    std::size_t pendingStart_ = 0;
    std::uint64_t produced_ = 0; // compressed bytes made so far
};

} // namespace crashreporter
