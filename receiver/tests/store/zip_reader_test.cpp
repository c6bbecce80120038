/*
 * Tests taking the single minidump out of an uploaded ZIP archive. ZipBuilder writes a one-entry
 * archive byte by byte, stored or deflated, optionally zip64, with one field changeable or
 * damaged. extract writes that archive to a scratch file, runs extractSingleDump into an output
 * file and returns both the result and the bytes that reached the file. Other tests call
 * locateZipDirectory, parseSingleEntryDirectory and ZipEntryDecoder directly, feed
 * StreamedDumpExtraction in pieces, and check expansionWithinBound, hasRoomForUpload and
 * freeBytesOn.
 */
#include "receiver/store/dump_extraction.h"
#include "receiver/store/sha256.h"
#include "receiver/store/zip_reader.h"
#include "receiver/store/store_limits.h"
#include "receiver/store/streamed_extraction.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/test_paths.h"

namespace crashreporter {
namespace {

using Bytes = std::vector<std::byte>;

// Writes width bytes, low byte first, as ZIP headers store numbers; for example, value 0x0102 with
// width 2 appends 02 then 01.
void put(Bytes& bytes, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes.push_back(std::byte(static_cast<std::uint8_t>(value >> (8 * i))));
}
void append(Bytes& bytes, std::string_view text) {
    for (char c : text) bytes.push_back(std::byte(static_cast<std::uint8_t>(c)));
}
void append(Bytes& bytes, const Bytes& more) { bytes.insert(bytes.end(), more.begin(), more.end()); }

// windowBits -15 gives raw deflate with no zlib header or trailer, which is what a ZIP entry
// holds. The output is sized from deflateBound plus 16 bytes of slack, so one Z_FINISH call
// completes, and the buffer is then trimmed to total_out.
Bytes rawDeflate(const Bytes& data) {
    z_stream stream{};
    deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    Bytes output(deflateBound(&stream, data.size()) + 16);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(output.data());
    stream.avail_out = static_cast<uInt>(output.size());
    deflate(&stream, Z_FINISH);
    output.resize(stream.total_out);
    deflateEnd(&stream);
    return output;
}

// A one-entry archive laid out as APPNOTE describes, every field settable so
// that each check can be met by exactly one damaged archive.
struct ZipBuilder {
    std::string name = "Host.exe.1234.dmp";
    Bytes data;
    std::uint16_t method = zipMethodStored;
    bool zip64 = false;
    std::uint16_t flags = 0;
    // When left empty, build uses the real CRC-32 and size; setting either writes the wrong value
    // into both the local and the central header.
    std::optional<std::uint32_t> crc;
    std::optional<std::uint64_t> declaredSize;
    std::string comment;
    // Repeats the central record this many times, each pointing at offset 0, and the end records
    // count every copy.
    int centralCopies = 1;
    // Runs after compression and after the CRC is taken from the plain data, so it damages only
    // the stored bytes.
    std::function<void(Bytes&)> damageCompressed;

    Bytes build() const {
        // Any method other than deflate, such as 12 in the refusal tests, stores the plain bytes
        // under that method number.
        Bytes compressed = method == zipMethodDeflate ? rawDeflate(data) : data;
        if (damageCompressed) damageCompressed(compressed);
        std::uint32_t dataCrc = crc.value_or(
            static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()))));
        std::uint64_t size = declaredSize.value_or(data.size());
        Bytes zip;
        // Writes the 30-byte local header: signature, version needed (45 with zip64, else 20),
        // flags, method, zeroed time and date, CRC, two sizes, name length and extra length.
        put(zip, 0x04034B50, 4);
        put(zip, zip64 ? 45 : 20, 2);
        put(zip, flags, 2);
        put(zip, method, 2);
        put(zip, 0, 4);
        put(zip, dataCrc, 4);
        // With zip64 both 32-bit sizes are 0xFFFFFFFF and the real sizes follow the name in a
        // 20-byte extra field: a 4-byte header (id 1, length 16), then the uncompressed size, then
        // the compressed size.
        put(zip, zip64 ? 0xFFFFFFFF : compressed.size(), 4);
        put(zip, zip64 ? 0xFFFFFFFF : size, 4);
        put(zip, name.size(), 2);
        put(zip, zip64 ? 20 : 0, 2);
        append(zip, name);
        if (zip64) {
            put(zip, 1, 2);
            put(zip, 16, 2);
            put(zip, size, 8);
            put(zip, compressed.size(), 8);
        }
        append(zip, compressed);
        // No data descriptor follows the entry, so the central directory starts right after the
        // compressed bytes.
        const std::uint64_t directoryOffset = zip.size();
        // Each copy is a 46-byte central header plus the name. The zip64 extra holds 28 bytes
        // (4-byte header, the two sizes and the local header offset), and the 32-bit offset is
        // then 0xFFFFFFFF.
        for (int copy = 0; copy < centralCopies; ++copy) {
            put(zip, 0x02014B50, 4);
            put(zip, zip64 ? 45 : 20, 2);
            put(zip, zip64 ? 45 : 20, 2);
            put(zip, flags, 2);
            put(zip, method, 2);
            put(zip, 0, 4);
            put(zip, dataCrc, 4);
            put(zip, zip64 ? 0xFFFFFFFF : compressed.size(), 4);
            put(zip, zip64 ? 0xFFFFFFFF : size, 4);
            put(zip, name.size(), 2);
            put(zip, zip64 ? 28 : 0, 2);
            put(zip, 0, 2);
            put(zip, 0, 2);
            put(zip, 0, 2);
            put(zip, 0, 4);
            put(zip, zip64 ? 0xFFFFFFFF : 0, 4);
            append(zip, name);
            if (zip64) {
                put(zip, 1, 2);
                put(zip, 24, 2);
                put(zip, size, 8);
                put(zip, compressed.size(), 8);
                put(zip, 0, 8);
            }
        }
        const std::uint64_t directorySize = zip.size() - directoryOffset;
        // The zip64 end record (44 bytes after its size field) carries the counts, directory size
        // and offset. The locator after it points back to the record's own offset.
        if (zip64) {
            const std::uint64_t recordOffset = zip.size();
            put(zip, 0x06064B50, 4);
            put(zip, 44, 8);
            put(zip, 45, 2);
            put(zip, 45, 2);
            put(zip, 0, 4);
            put(zip, 0, 4);
            put(zip, centralCopies, 8);
            put(zip, centralCopies, 8);
            put(zip, directorySize, 8);
            put(zip, directoryOffset, 8);
            put(zip, 0x07064B50, 4);
            put(zip, 0, 4);
            put(zip, recordOffset, 8);
            put(zip, 1, 4);
        }
        // The 22-byte end record comes last, followed only by the comment; with zip64 its counts,
        // size and offset hold the all-ones values that send the reader to the zip64 record.
        put(zip, 0x06054B50, 4);
        put(zip, 0, 2);
        put(zip, 0, 2);
        put(zip, zip64 ? 0xFFFF : centralCopies, 2);
        put(zip, zip64 ? 0xFFFF : centralCopies, 2);
        put(zip, zip64 ? 0xFFFFFFFF : directorySize, 4);
        put(zip, zip64 ? 0xFFFFFFFF : directoryOffset, 4);
        put(zip, comment.size(), 2);
        append(zip, comment);
        return zip;
    }
};

// Deterministic bytes, so the archive and the expected output come from the same call.
Bytes sampleDump(std::size_t length) {
    Bytes bytes;
    for (std::size_t i = 0; i < length; ++i) bytes.push_back(std::byte(static_cast<std::uint8_t>((i * 31) ^ (i >> 7))));
    return bytes;
}

struct Extraction {
    ExtractedDump result;
    Bytes written;
};

Bytes readBytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    Bytes bytes;
    for (char c : text) bytes.push_back(std::byte(static_cast<std::uint8_t>(c)));
    return bytes;
}

// By default a dump may reach 1 GiB and expand up to 1100 times. The inner scope closes the stream
// so the archive is flushed before it is reopened, and O_TRUNC clears any earlier output in the
// same folder.
Extraction extract(const Bytes& zip, std::uint64_t maxDumpBytes = 1ull << 30, std::uint64_t maxExpansionRatio = 1100) {
    auto folder = testing::scratchFolder("zip");
    {
        std::ofstream file(folder / "upload.zip", std::ios::binary);
        file.write(reinterpret_cast<const char*>(zip.data()), static_cast<std::streamsize>(zip.size()));
    }
    FileDescriptor input = openForReading(folder / "upload.zip");
    FileDescriptor output(::open((folder / "out.dmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    Extraction extraction;
    extraction.result = extractSingleDump(input, output, maxDumpBytes, maxExpansionRatio);
    // The output is read back even after a refusal, so tests can check that nothing was written.
    extraction.written = readBytes(folder / "out.dmp");
    return extraction;
}

TEST(ZipExtraction, GoodArchivesGiveTheEntryByteForByteWithItsSha256) {
    struct Case {
        const char* label;
        std::uint16_t method;
        bool zip64;
        std::size_t size;
        std::string comment;
    };
    // The comment case writes the end-record signature into the comment. A search back from the
    // end meets that copy before the real record, so the reader must tell them apart.
    const std::vector<Case> cases = {
        {"stored", zipMethodStored, false, 5000, ""},
        {"deflate", zipMethodDeflate, false, 300000, ""},
        {"stored zip64", zipMethodStored, true, 5000, ""},
        {"deflate zip64", zipMethodDeflate, true, 300000, ""},
        {"empty entry", zipMethodStored, false, 0, ""},
        {"with comment", zipMethodDeflate, false, 70000, "PK\x05\x06 inside a comment"},
    };
    for (const Case& c : cases) {
        ZipBuilder builder;
        builder.method = c.method;
        builder.zip64 = c.zip64;
        builder.data = sampleDump(c.size);
        builder.comment = c.comment;
        Extraction extraction = extract(builder.build());
        EXPECT_EQ(extraction.result.error, "") << c.label;
        EXPECT_EQ(extraction.result.entryName, "Host.exe.1234.dmp") << c.label;
        EXPECT_EQ(extraction.result.size, c.size) << c.label;
        EXPECT_EQ(extraction.result.sha256, sha256Hex(builder.data)) << c.label;
        // EXPECT_TRUE rather than EXPECT_EQ, so a failure does not print 300,000 bytes.
        EXPECT_TRUE(extraction.written == builder.data) << c.label;
    }
}

TEST(ZipExtraction, DamagedOrUnwantedArchivesAreRefusedWithTheirReason) {
    struct Case {
        const char* label;
        std::function<void(ZipBuilder&)> change;
        std::string reason;
    };
    // Each case changes one field of a good 5000-byte stored archive, so exactly one check should
    // fail. A declared size of 5001 means too little data, and 100 means too much, the way a
    // deflate bomb hides its real size.
    const std::vector<Case> cases = {
        {"wrong CRC", [](ZipBuilder& b) { b.crc = 0x12345678; }, "CRC-32 of the entry does not match"},
        {"wrong CRC, deflate", [](ZipBuilder& b) { b.method = zipMethodDeflate; b.crc = 1; }, "CRC-32 of the entry does not match"},
        {"two entries", [](ZipBuilder& b) { b.centralCopies = 2; }, "the archive must hold exactly one entry"},
        {"not a dump name", [](ZipBuilder& b) { b.name = "notes.txt"; }, "the entry is not a .dmp file"},
        {"encrypted", [](ZipBuilder& b) { b.flags = 1; }, "encrypted entries are not accepted"},
        {"bzip2", [](ZipBuilder& b) { b.method = 12; }, "compression method 12 is not supported"},
        {"size claims more", [](ZipBuilder& b) { b.method = zipMethodDeflate; b.declaredSize = 5001; },
         "entry holds less data than its header says"},
        {"size claims less (bomb)", [](ZipBuilder& b) { b.method = zipMethodDeflate; b.declaredSize = 100; },
         "entry holds more data than its header says"},
        {"deflate garbage",
         [](ZipBuilder& b) {
             b.method = zipMethodDeflate;
             b.damageCompressed = [](Bytes& data) { std::fill(data.begin(), data.end(), std::byte{0xFF}); };
         },
         "deflate data is damaged"},
        {"deflate cut short",
         [](ZipBuilder& b) {
             b.method = zipMethodDeflate;
             b.damageCompressed = [](Bytes& data) { data.resize(data.size() / 2); };
         },
         "deflate data ends early"},
        {"too large", [](ZipBuilder& b) { b.data = sampleDump(2048); }, "the dump is larger than this server accepts"},
    };
    for (const Case& c : cases) {
        ZipBuilder builder;
        builder.data = sampleDump(5000);
        c.change(builder);
        // Only "too large" gets a 2000-byte limit, which its 2048-byte entry exceeds. Every other
        // case gets 1 MiB, well above 5000 bytes.
        Extraction extraction = extract(builder.build(), std::string(c.label) == "too large" ? 2000 : 1u << 20);
        EXPECT_EQ(extraction.result.error, c.reason) << c.label;
    }
}

TEST(ZipExtraction, TruncatedAndForeignFilesAreNoArchives) {
    ZipBuilder builder;
    builder.data = sampleDump(5000);
    Bytes zip = builder.build();
    // Dropping 10 bytes keeps the end record's signature but not its full 22 bytes, so a signature
    // alone must not count as a record.
    Bytes cut(zip.begin(), zip.end() - 10);
    EXPECT_EQ(extract(cut).result.error, "not a ZIP archive (no end of central directory record)");
    Bytes foreign;
    append(foreign, "MDMP not zipped at all");
    EXPECT_EQ(extract(foreign).result.error, "not a ZIP archive (no end of central directory record)");
    EXPECT_FALSE(extract(Bytes{}).result.error.empty());
    // The central directory moved past the end: offsets are checked, not trusted.
    Bytes shifted = zip;
    // size-3 is the high byte of the end record's 4-byte directory offset. 0x7F there makes the
    // offset at least 0x7F000000, far past an archive of a few kilobytes.
    shifted[shifted.size() - 3] = std::byte{0x7F};
    EXPECT_EQ(extract(shifted).result.error, "central directory lies outside the archive");
}

TEST(ZipReader, DirectoryLocationComesFromTheZip64RecordWhenTheEndRecordDefers) {
    ZipBuilder builder;
    builder.zip64 = true;
    builder.data = sampleDump(100);
    Bytes zip = builder.build();
    ZipDirectoryLocation location = locateZipDirectory(zip, zip.size());
    ASSERT_EQ(location.error, "");
    EXPECT_EQ(location.entryCount, 1u);
    // The directory follows a 30-byte local header, the 17-character name, the 20-byte zip64 extra
    // and 100 stored bytes: 30 + 17 + 20 + 100 = 167.
    EXPECT_EQ(location.offset, 30u + builder.name.size() + 20 + 100);
    // One central record: 46 + 17 + 28 = 91 bytes.
    EXPECT_EQ(location.size, 46u + builder.name.size() + 28);
    ZipEntry entry = parseSingleEntryDirectory(std::span(zip).subspan(location.offset, location.size));
    ASSERT_EQ(entry.error, "");
    EXPECT_EQ(entry.uncompressedSize, 100u);
    EXPECT_EQ(entry.compressedSize, 100u);
    EXPECT_EQ(entry.localHeaderOffset, 0u);
}

TEST(ZipReader, DecoderStopsAtTheDeclaredSizeWhateverTheInputPieces) {
    Bytes data = sampleDump(200000);
    Bytes compressed = rawDeflate(data);
    std::uint32_t crc =
        static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    // The 1 MiB piece exceeds the whole compressed input, so one feed receives it all.
    for (std::size_t piece : {1u, 7u, 4096u, 1u << 20}) {
        ZipEntryDecoder decoder(zipMethodDeflate, data.size());
        Bytes output;
        // The sink returns true on every call, so the decoder keeps going and output collects
        // everything it emits.
        auto sink = [&](std::span<const std::byte> bytes) {
            output.insert(output.end(), bytes.begin(), bytes.end());
            return true;
        };
        for (std::size_t at = 0; at < compressed.size(); at += piece)
            ASSERT_TRUE(decoder.feed(std::span(compressed).subspan(at, std::min(piece, compressed.size() - at)), sink));
        // finish compares the decoded bytes' CRC-32 with the one given and returns an empty string
        // on a match.
        EXPECT_EQ(decoder.finish(crc), "") << piece;
        EXPECT_TRUE(output == data) << piece;
    }
}

// The archive as the receiver streams it in: the dump reaches the file whole,
// whether its pieces are smaller than one write, straddle writes or exceed one.
TEST(StreamedExtraction, GivesTheEntryByteForByteWhateverThePieces) {
    auto folder = testing::scratchFolder("streamed");
    for (std::uint16_t method : {zipMethodStored, zipMethodDeflate}) {
        ZipBuilder builder;
        builder.method = method;
        builder.data = sampleDump(300000);
        Bytes zip = builder.build();
        // The last piece size is the whole archive in one call.
        for (std::size_t piece : {std::size_t{1}, std::size_t{16170}, std::size_t{65536 + 7}, zip.size()}) {
            const auto path = folder / "out.dmp";
            FileDescriptor output(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
            // The same output path is reopened with O_TRUNC for each piece size, so each round
            // checks only its own bytes.
            StreamedDumpExtraction extraction(output, folder, 1ull << 30, 1100);
            for (std::size_t at = 0; at < zip.size(); at += piece)
                ASSERT_TRUE(extraction.feed(std::span(zip).subspan(at, std::min(piece, zip.size() - at))));
            ExtractedDump result = extraction.finish();
            EXPECT_EQ(result.error, "") << method << " " << piece;
            EXPECT_EQ(result.sha256, sha256Hex(builder.data)) << method << " " << piece;
            EXPECT_TRUE(readBytes(path) == builder.data) << method << " " << piece;
        }
    }
}

} // namespace
} // namespace crashreporter

namespace crashreporter {
namespace {

// An entry is within the bound when uncompressed ≤ compressed × ratio: 100 × 100 allows 10,000 but
// not 10,001, 3 × 100 refuses 301, and zero compressed bytes allow only zero. The ~0ull cases test
// values at the 64-bit maximum.
TEST(StoreLimits, ExpansionBoundIsExactAtItsEdgeAndNeverOverflows) {
    struct Case {
        std::uint64_t compressed, uncompressed, ratio;
        bool within;
    };
    const std::vector<Case> cases = {
        {100, 10'000, 100, true},  {100, 10'001, 100, false}, {100, 9'999, 100, true},
        {0, 0, 100, true},         {0, 1, 100, false},        {1, 100, 100, true},
        {1, ~0ull, 100, false},    {~0ull, ~0ull, 1, true},   {3, 301, 100, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(expansionWithinBound(c.compressed, c.uncompressed, c.ratio), c.within)
            << c.compressed << " -> " << c.uncompressed << " at " << c.ratio;
}

// The floor is inclusive (1000 free with a floor of 1000 passes), and an unknown free space
// (nullopt) is not refused.
TEST(StoreLimits, DiskRoomRefusesOnlyBelowTheFloor) {
    StoreLimits limits;
    limits.minFreeDiskBytes = 1000;
    EXPECT_TRUE(hasRoomForUpload(1000, limits));
    EXPECT_TRUE(hasRoomForUpload(5000, limits));
    EXPECT_FALSE(hasRoomForUpload(999, limits));
    EXPECT_FALSE(hasRoomForUpload(0, limits));
    EXPECT_TRUE(hasRoomForUpload(std::nullopt, limits));
    auto free = freeBytesOn(testing::scratchFolder("free"));
    ASSERT_TRUE(free.has_value());
    EXPECT_GT(*free, 0u);
    // A folder that does not exist gives no number rather than zero.
    EXPECT_FALSE(freeBytesOn("/no/such/folder/at/all").has_value());
}

// Every test dump, deflated at zlib's default level, stays far inside the
// default bound; a deflate bomb (zeros, about 1000 : 1) does not.
TEST(ZipExtraction, EntriesExpandingBeyondTheRatioAreRefusedBeforeWriting) {
    // The expected refusal message below names 100, the ratio this default is meant to hold.
    const std::uint64_t defaultRatio = StoreLimits{}.maxExpansionRatio;
    for (const auto& entry : std::filesystem::directory_iterator(testing::testDataPath("minidumps"))) {
        std::ifstream file(entry.path(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        ZipBuilder builder;
        builder.method = zipMethodDeflate;
        for (char c : text) builder.data.push_back(std::byte(static_cast<std::uint8_t>(c)));
        double ratio = double(builder.data.size()) / double(rawDeflate(builder.data).size());
        // Each test minidump must compress at under a fifth of the default bound.
        EXPECT_LT(ratio * 5, double(defaultRatio)) << entry.path();
        EXPECT_EQ(extract(builder.build(), 1ull << 30, defaultRatio).result.error, "") << entry.path();
    }
    ZipBuilder bomb;
    bomb.method = zipMethodDeflate;
    // 4 MiB of zeros (4 << 20), which deflate shrinks far beyond the default bound.
    bomb.data.assign(4 << 20, std::byte{0});
    Extraction refused = extract(bomb.build(), 1ull << 30, defaultRatio);
    EXPECT_EQ(refused.result.error, "the entry expands more than 100 times its compressed size, more than any dump");
    // The refusal comes before any byte reaches the output file.
    EXPECT_TRUE(refused.written.empty());
    // The same bomb passes at 1100, so its refusal above comes from the ratio alone, not from its
    // size or content.
    EXPECT_EQ(extract(bomb.build(), 1ull << 30, 1100).result.error, "");
}

} // namespace
} // namespace crashreporter
