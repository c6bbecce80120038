/*
 * Unit tests for packaging a crash dump for upload: the ZIP archive built whole or streamed from a
 * file, the multipart form and its boundary, the OS version text, and the upload's naming, logging
 * and answer rules. The streamed archive is held to composeZipArchive byte for byte, to zlib's
 * inflate for deflated entries, and to captured request bodies. streamZip is the shared driver: it
 * plans the archive, merges per-stretch boundary choosers and reads the stream in fixed steps.
 * Byte fields are read back as little-endian with u16At, u32At and u64At.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <chrono>
#include <fstream>
#include <optional>

#include "platform/file_system.h"
#include "tests/support/test_paths.h"
#include "upload/crash_upload.h"
#include "upload/multipart_body.h"
#include "upload/os_version.h"
#include "upload/zip_archive.h"
#include "upload/zip_stream.h"
#include "upload/http_post.h"
#include "platform/exclusive_file.h"

#include <functional>
#include <zlib.h>

namespace crashreporter {
namespace {

// Views the characters of text as bytes without copying, so the result is only usable while the
// text's storage lives.
std::span<const std::byte> bytesOf(std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); }

// Reads four bytes at offset as a little-endian value: the loop starts at the highest byte and
// shifts each lower one in beneath it, so bytes 50 4B 03 04 give 0x04034B50.
std::uint32_t u32At(const std::vector<std::byte>& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | std::to_integer<std::uint32_t>(bytes[offset + i]);
    return value;
}
// Little-endian in the same way: bytes 14 00 give 20.
std::uint16_t u16At(const std::vector<std::byte>& bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(bytes[offset]) |
                                      (std::to_integer<unsigned>(bytes[offset + 1]) << 8));
}

// The sizes add up as follows: a 30-byte local header plus the 9-byte name ends at 39, and the
// data ends at 1039. The 46-byte central header plus the name adds 55, and the 22-byte end record
// closes the archive at 1116.
TEST(ZipArchive, LayoutOfOneStoredEntry) {
    std::vector<std::byte> data(1000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::byte>(i * 7);
    auto archive = composeZipArchive("Host1.dmp", data);
    ASSERT_TRUE(archive);
    const auto& zip = *archive;
    ASSERT_EQ(zip.size(), 1116u);
    // This is the local file header signature, followed by version needed 20.
    EXPECT_EQ(u32At(zip, 0), 0x04034B50u);
    EXPECT_EQ(u16At(zip, 4), 20);
    EXPECT_EQ(u16At(zip, 6), 0);  // no flags: bit 11 clear
    EXPECT_EQ(u16At(zip, 8), 0);  // stored
    EXPECT_EQ(u32At(zip, 10), 0u); // time and date
    EXPECT_EQ(u32At(zip, 14), crc32(data));
    // The compressed and uncompressed sizes are both 1000 because a stored entry holds the data
    // unchanged.
    EXPECT_EQ(u32At(zip, 18), 1000u);
    EXPECT_EQ(u32At(zip, 22), 1000u);
    // The name follows the fixed 30 bytes directly and the data starts at 39, so there is no extra
    // field in between.
    EXPECT_EQ(u16At(zip, 26), 9);
    EXPECT_EQ(std::memcmp(zip.data() + 30, "Host1.dmp", 9), 0);
    EXPECT_EQ(std::memcmp(zip.data() + 39, data.data(), 1000), 0);
    // The central directory header signature sits where the data ends.
    EXPECT_EQ(u32At(zip, 1039), 0x02014B50u);
    EXPECT_EQ(u32At(zip, 1039 + 12), 0u); // time and date again
    EXPECT_EQ(u32At(zip, 1039 + 16), crc32(data));
    EXPECT_EQ(u32At(zip, 1039 + 42), 0u); // the local header is at 0
    EXPECT_EQ(std::memcmp(zip.data() + 1039 + 46, "Host1.dmp", 9), 0);
    // The end record starts after the central header: 1039 + 46 + 9.
    std::size_t end = 1039 + 55;
    EXPECT_EQ(u32At(zip, end), 0x06054B50u);
    // One entry on this disk and one in total, a directory of 55 bytes starting at 1039, and no
    // comment.
    EXPECT_EQ(u16At(zip, end + 8), 1);
    EXPECT_EQ(u16At(zip, end + 10), 1);
    EXPECT_EQ(u32At(zip, end + 12), 55u);
    EXPECT_EQ(u32At(zip, end + 16), 1039u);
    EXPECT_EQ(u16At(zip, end + 20), 0);

    // With no data only headers remain: 30 + 46 + 22 = 98 fixed bytes, plus the two-byte name
    // written twice. The CRC of no bytes is 0.
    auto empty = composeZipArchive("ab", {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 98u + 4u);
    EXPECT_EQ(u32At(*empty, 14), 0u);
}

TEST(ZipArchive, FilesAreReplacedAndMissingFoldersRefused) {
    std::filesystem::path folder = testing::scratchFolder("zip");
    std::ofstream(folder / "a.zip", std::ios::binary) << std::string(5000, 'x');
    ASSERT_TRUE(writeZipArchive(folder / "a.zip", "a.dmp", bytesOf("MDMP")));
    // The 5000 bytes already there are gone. What remains is 98 fixed bytes, the five-byte name
    // twice and the four data bytes.
    EXPECT_EQ(readFileBytes(folder / "a.zip").size(), 98u + 10u + 4u);
    // A missing parent folder makes the write fail, and the folder is not created along the way.
    EXPECT_FALSE(writeZipArchive(folder / "missing" / "a.zip", "a.dmp", bytesOf("MDMP")));
    EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
}

TEST(ZipArchive, EntriesBeyondTheFormatsFieldsAreRefused) {
    // A name of 0xFFFF bytes is refused while one of 1000 is accepted.
    std::string longName(0xFFFF, 'n');
    EXPECT_FALSE(composeZipArchive(longName, bytesOf("x")));
    EXPECT_TRUE(composeZipArchive(std::string(1000, 'n'), bytesOf("x")));
    // Sizes of 4 GiB cannot be held in memory here; the span's length alone decides.
    std::span<const std::byte> huge(reinterpret_cast<const std::byte*>(&longName), std::size_t{0xFFFFFFFF});
    EXPECT_FALSE(composeZipArchive("a.dmp", huge));
}

std::string asText(const std::vector<std::byte>& body) {
    return std::string(reinterpret_cast<const char*>(body.data()), body.size());
}

// The length 397 adds up part by part. Each text field takes 90 fixed bytes plus its name and
// value (103 and 101 here). The file part and closing take 166 fixed bytes plus the field name,
// file name, content type and file (193).
TEST(MultipartBody, TheDocumentedExampleByteForByte) {
    MultipartBody form =
        buildMultipartBody({{"product", "reverb"}, {"platform", "win"}}, "files", "a.zip", "application/zip",
                           bytesOf("PK"));
    // The delimiter is two dashes plus the 41-byte boundary; the content type carries the boundary
    // without the dashes.
    const std::string delimiter = "------CrashReporterBoundaryQ9x7Kf3mLp2Vn8Rt";
    EXPECT_EQ(multipartBoundary.size(), 41u);
    EXPECT_EQ(form.contentType, "multipart/form-data; boundary=----CrashReporterBoundaryQ9x7Kf3mLp2Vn8Rt");
    EXPECT_EQ(asText(form.body), delimiter + "\r\n"
                                             "Content-Disposition: form-data; name=\"product\"\r\n\r\nreverb\r\n" +
                                     delimiter + "\r\n"
                                                 "Content-Disposition: form-data; name=\"platform\"\r\n\r\nwin\r\n" +
                                     delimiter + "\r\n"
                                                 "Content-Disposition: form-data; name=\"files\"; "
                                                 "filename=\"a.zip\"\r\nContent-Type: application/zip\r\n\r\nPK\r\n" +
                                     delimiter + "--\r\n");
    EXPECT_EQ(form.body.size(), 397u);
}

TEST(MultipartBody, LengthsFollowTheParts) {
    // With no fields and empty strings, only the file part's fixed text and the closing delimiter
    // remain: 166 bytes.
    EXPECT_EQ(buildMultipartBody({}, "", "", "", {}).body.size(), 166u);
    NameValueList fields{{"name", "value"}, {"", ""}, {"q\"\r\n", "\xFF"}};
    std::string file(300, '\0');
    MultipartBody form = buildMultipartBody(fields, "files", "x.zip", "application/zip", bytesOf(file));
    // 49 + 117 are the 166 fixed bytes of the file part and closing. 5, 5 and 15 are the lengths
    // of files, x.zip and application/zip.
    std::size_t expected = 49 + 117 + 5 + 5 + 15 + file.size();
    // Each field adds 90 fixed bytes plus its raw lengths. So a quote, CR or LF in a name, and a
    // lone 0xFF value byte, go in at their own length.
    for (const auto& [name, value] : fields) expected += 90 + name.size() + value.size();
    EXPECT_EQ(form.body.size(), expected);
    EXPECT_EQ(form.body.capacity(), form.body.size()); // reserved once, exactly
    EXPECT_EQ(asText(form.body).substr(form.body.size() - 4), "--\r\n");
}

TEST(OsVersionText, FormedFromTheThreeNumbers) {
    // The name and three numbers are joined with a space and dots; without numbers the bare name
    // is given.
    EXPECT_EQ(formatOsVersionText("Windows", OsVersionNumbers{10, 0, 22631}), "Windows 10.0.22631");
    EXPECT_EQ(formatOsVersionText("Windows", std::nullopt), "Windows");
    EXPECT_EQ(parseReleaseNumbers("6.1.0-18-amd64").value().major, 6u);
    // Leading dotted numbers are read until the first other character. Missing numbers become 0,
    // as 23.4 and 5 show, and text with no leading number gives nothing.
    EXPECT_EQ(formatOsVersionText("Linux", parseReleaseNumbers("6.18.44-amd64")), "Linux 6.18.44");
    EXPECT_EQ(formatOsVersionText("Linux", parseReleaseNumbers("23.4")), "Linux 23.4.0");
    EXPECT_EQ(formatOsVersionText("Linux", parseReleaseNumbers("5")), "Linux 5.0.0");
    EXPECT_EQ(parseReleaseNumbers("generic"), std::nullopt);
    // The system's own name (the end-to-end tests hold it to uname's and Wine's).
    const std::string name = queryOsName();
    std::string text = osVersionText();
    // The text starts with the system's name and a space, and holds exactly two dots and one
    // space, so the name itself may hold neither.
    EXPECT_EQ(text.rfind(name + " ", 0), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '.'), 2) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), ' '), 1) << text;
    // A second call gives the same text.
    EXPECT_EQ(osVersionText(), text);
}

TEST(CrashUpload, ProductAndAnswerRules) {
    // The product name is what follows the last dot, which is empty when the identifier ends in
    // one.
    EXPECT_EQ(productName("a.b.Reverb"), "Reverb");
    EXPECT_EQ(productName("Reverb"), "Reverb");
    EXPECT_EQ(productName("a.b."), "");
    // An answer is accepted only when the whole of it is a JSON object whose status member is the
    // string success in exactly that case. Other members and trailing whitespace are allowed;
    // trailing text, other values and other types are not.
    const std::pair<const char*, bool> answers[] = {
        {R"({"status":"success"})", true},
        {"{\"status\":\"success\"} \t\r\n", true},
        {R"({"other":1,"status":"success"})", true},
        {R"({"status":"Success"})", false},
        {R"({"status":"ok"})", false},
        {R"({"success":true})", false},
        {R"({"status":true})", false},
        {R"("success")", false},
        {"", false},
        {R"({"status":"success"} trailing)", false},
        {"<html>404</html>", false},
    };
    for (const auto& [answer, accepted] : answers) EXPECT_EQ(isSuccessfulAnswer(answer), accepted) << answer;
}

TEST(CrashUpload, TheFormFileNameIsTheDumpsStemWithZip) {
    // The dump's last extension is replaced by .zip, or .zip is added when there is none, and the
    // folder is dropped. A number n goes in as _n before .zip.
    EXPECT_EQ(zipFileName(std::filesystem::path("dumps") / "Host.exe.1234.dmp"), "Host.exe.1234.zip");
    EXPECT_EQ(zipFileName(".hidden.dmp"), ".hidden.zip");
    EXPECT_EQ(zipFileName("noextension"), "noextension.zip");
    EXPECT_EQ(zipFileName("Host.exe.1234.dmp", 12), "Host.exe.1234_12.zip");
}

TEST(CrashUpload, TheFormFileNameStepsAroundNamesInTheTemporaryFolder) {
    std::filesystem::path folder = testing::scratchFolder("zipnames");
    std::filesystem::path dump = std::filesystem::path("dumps") / "Host.exe.1234.dmp";
    // Names already taken by a file or a folder are stepped over, counting from 1, until a free
    // one is found.
    EXPECT_EQ(chooseZipFileName(folder, dump), "Host.exe.1234.zip");
    std::ofstream(folder / "Host.exe.1234.zip") << "old";
    EXPECT_EQ(chooseZipFileName(folder, dump), "Host.exe.1234_1.zip");
    std::filesystem::create_directories(folder / "Host.exe.1234_1.zip");
    EXPECT_EQ(chooseZipFileName(folder, dump), "Host.exe.1234_2.zip");
    EXPECT_EQ(chooseZipFileName(folder, ".hidden.dmp"), ".hidden.zip");
    // Only looked at: nothing was added to the folder.
    std::size_t entries = 0;
    // Two entries means only the file and the folder made above exist, so the choosing created
    // nothing.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++entries;
    EXPECT_EQ(entries, 2u);
}

TEST(CrashUpload, TheLoggedPathCannotForgeALine) {
    // CR and LF become %0D and %0A, so a path cannot start a new log line. A tab and text that
    // already reads %0A stay as they are.
    EXPECT_EQ(loggedPathText("/d/Host.exe.1.dmp"), "/d/Host.exe.1.dmp");
    EXPECT_EQ(loggedPathText("/d/a\nUploading crash log: /x.dmp"), "/d/a%0AUploading crash log: /x.dmp");
    EXPECT_EQ(loggedPathText("a\r\nb\tc%0A"), "a%0D%0Ab\tc%0A");
}

TEST(CrashUpload, AStoredAnswerHoldsNeitherTheKeyNorTheQuery) {
    // The answer may echo the key or the URL's query, and both must be removed before the answer
    // is stored.
    PluginInfo plugin{"", "com.x.A", "https://crash.example/upload?token=s3cret&x=1#top", "key-9f8e"};
    // The query is the text between ? and #, so #top survives. Every occurrence of the key is
    // replaced, even when two occurrences touch.
    const std::pair<std::string, std::string> cases[] = {
        {"refused", "refused"},
        {"X-API-Key: key-9f8e\r\nPOST /upload?token=s3cret&x=1", "X-API-Key: [removed]\r\nPOST /upload?[removed]"},
        {"key-9f8ekey-9f8e", "[removed][removed]"},
        {"token=s3cret&x=1#top", "[removed]#top"},
    };
    for (const auto& [answer, stored] : cases) EXPECT_EQ(storedAnswerStart(answer, plugin), stored) << answer;
    // Removed before the cut: a key across the 200th byte leaves no part of it.
    std::string longAnswer = std::string(195, 'a') + "key-9f8e" + std::string(100, 'b');
    // 195 a's, the 8-byte key and 100 b's become 304 bytes once the key turns into [removed]. Only
    // then is the result cut to answerStartBytes.
    std::string stored = storedAnswerStart(longAnswer, plugin);
    EXPECT_EQ(stored.size(), answerStartBytes);
    EXPECT_EQ(stored, (std::string(195, 'a') + "[removed]" + std::string(100, 'b')).substr(0, answerStartBytes));
    // No query, an empty key: nothing to remove.
    EXPECT_EQ(storedAnswerStart("a?b", {"", "p", "http://h/u", ""}), "a?b");
}

// ---- Streaming: the ZIP written in pieces, the form around it, the body handed out in pieces.

std::vector<std::byte> patterned(std::size_t length, std::uint32_t seed = 7) {
    // Deterministic pseudo-random bytes: each byte is bits 16 to 23 of the linear-congruential
    // state after one step, so equal seeds give equal data.
    std::vector<std::byte> data(length);
    for (std::byte& byte : data) byte = static_cast<std::byte>((seed = seed * 1103515245 + 12345) >> 16);
    return data;
}

std::vector<std::byte> concat(std::initializer_list<std::span<const std::byte>> parts) {
    std::vector<std::byte> joined;
    for (auto part : parts) joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

// Two little-endian 32-bit halves, the low one first.
std::uint64_t u64At(const std::vector<std::byte>& bytes, std::size_t offset) {
    return u32At(bytes, offset) | (std::uint64_t{u32At(bytes, offset + 4)} << 32);
}

void writeBytes(const std::filesystem::path& path, std::span<const std::byte> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(ZipArchive, HeadersBelowTheThresholdAreThoseOfTheWholeArchive) {
    // Below the ZIP64 threshold, the streamed pieces (local header, data, then central header and
    // end record) join to exactly the archive composeZipArchive builds.
    std::vector<std::byte> data = patterned(1000);
    // The final false is the zip64 flag, which these sizes do not need.
    ZipEntryRecord entry{"Host1.dmp", ZipMethod::Stored, crc32(data), 1000, 1000, false};
    std::vector<std::byte> header = composeLocalHeader(entry);
    std::vector<std::byte> joined = concat({header, data, composeArchiveEnd(entry, header.size() + data.size())});
    EXPECT_EQ(joined, composeZipArchive("Host1.dmp", data).value());
}

TEST(ZipArchive, Zip64FieldsWhereASizeOrTheDirectoryOffsetReachesTheThreshold) {
    struct Case {
        std::uint64_t compressed, uncompressed;
        bool zip64Entry, zip64End;
    };
    // Both fields of each case are expected outcomes: whether the entry carries ZIP64 sizes, and
    // whether ZIP64 end records precede the plain one.
    const std::uint64_t fourGiB = std::uint64_t{1} << 32;
    // The name has 14 bytes, so the local header is 44 bytes and the directory starts at 44 +
    // compressed. 0xFFFFFFFE - 44 puts it at 0xFFFFFFFE, and one byte more puts it at 0xFFFFFFFF.
    const Case cases[] = {
        {0xFFFFFFFEu - 44, 0xFFFFFFFEu - 44, false, false}, // the largest plain archive of this name
        {0xFFFFFFFEu - 43, 0xFFFFFFFEu - 43, false, true},  // its directory starts at 0xFFFFFFFF
        {0xFFFFFFFFu, 0xFFFFFFFFu, true, true},
        {5 * fourGiB / 4, 5 * fourGiB / 4, true, true},
        {1000, 5 * fourGiB, true, true}, // deflated far below the threshold, the original above it
    };
    const std::string_view name = "0123456789.dmp";
    // In the last case the entry needs ZIP64 for its original size alone. Its end records are
    // ZIP64 too, although the directory starts at only 64 + 1000 = 1064.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uncompressed);
        ZipEntryRecord entry{name, ZipMethod::Deflated, 0xCAFEF00Du, c.compressed, c.uncompressed,
                             sizesNeedZip64(c.compressed, c.uncompressed)};
        ASSERT_EQ(entry.zip64, c.zip64Entry);
        std::vector<std::byte> local = composeLocalHeader(entry);
        std::uint64_t directoryOffset = local.size() + c.compressed;
        std::vector<std::byte> end = composeArchiveEnd(entry, directoryOffset);
        // Version needed is 45 with ZIP64 and 20 without. The extra field length at 28 is 20 for
        // the ZIP64 block (4 header bytes plus two 8-byte sizes), or 0.
        EXPECT_EQ(u16At(local, 4), c.zip64Entry ? 45 : 20);
        EXPECT_EQ(u16At(local, 8), 8);
        EXPECT_EQ(u32At(local, 14), 0xCAFEF00Du);
        EXPECT_EQ(u16At(local, 28), c.zip64Entry ? 20 : 0);
        ASSERT_EQ(local.size(), 30 + name.size() + (c.zip64Entry ? 20 : 0));
        if (c.zip64Entry) {
            // With ZIP64 both 32-bit size fields hold 0xFFFFFFFF, and the real sizes move to the
            // extra field of id 1 with 16 data bytes.
            EXPECT_EQ(u32At(local, 18), 0xFFFFFFFFu);
            EXPECT_EQ(u32At(local, 22), 0xFFFFFFFFu);
            std::size_t extra = 30 + name.size();
            EXPECT_EQ(u16At(local, extra), 1);
            EXPECT_EQ(u16At(local, extra + 2), 16);
            EXPECT_EQ(u64At(local, extra + 4), c.uncompressed); // original size first
            EXPECT_EQ(u64At(local, extra + 12), c.compressed);
        } else {
            EXPECT_EQ(u32At(local, 18), c.compressed);
            EXPECT_EQ(u32At(local, 22), c.uncompressed);
        }
        // Central header: the same values, the local header at offset 0.
        EXPECT_EQ(u32At(end, 0), 0x02014B50u);
        // The central header repeats the version, its compressed size at 20 follows the same
        // 0xFFFFFFFF rule, and its extra field length at 30 matches the local one.
        EXPECT_EQ(u16At(end, 6), c.zip64Entry ? 45 : 20);
        EXPECT_EQ(u32At(end, 20), c.zip64Entry ? 0xFFFFFFFFu : c.compressed);
        EXPECT_EQ(u16At(end, 30), c.zip64Entry ? 20 : 0);
        EXPECT_EQ(u32At(end, 42), 0u);
        // The central header is 46 fixed bytes, then the name, then the 20-byte ZIP64 block when
        // one is used.
        std::size_t directorySize = 46 + name.size() + (c.zip64Entry ? 20 : 0);
        if (c.zip64Entry) {
            EXPECT_EQ(u64At(end, 46 + name.size() + 4), c.uncompressed);
        }
        // ZIP64 end records add a 56-byte record and a 20-byte locator before the plain 22-byte
        // end record.
        std::size_t endRecord = directorySize + (c.zip64End ? 56 + 20 : 0);
        ASSERT_EQ(end.size(), endRecord + 22);
        if (c.zip64End) {
            EXPECT_EQ(u32At(end, directorySize), 0x06064B50u);
            // The record's own size field counts its bytes after the first 12: 56 - 12 = 44. Then
            // come one entry on this disk, one in all, and the directory's size and offset.
            EXPECT_EQ(u64At(end, directorySize + 4), 44u);
            EXPECT_EQ(u64At(end, directorySize + 24), 1u);
            EXPECT_EQ(u64At(end, directorySize + 32), 1u);
            EXPECT_EQ(u64At(end, directorySize + 40), directorySize);
            EXPECT_EQ(u64At(end, directorySize + 48), directoryOffset);
            // The locator points back at the ZIP64 record, which starts right after the central
            // directory, and counts one disk.
            EXPECT_EQ(u32At(end, directorySize + 56), 0x07064B50u);
            EXPECT_EQ(u64At(end, directorySize + 64), directoryOffset + directorySize); // the zip64 record
            EXPECT_EQ(u32At(end, directorySize + 72), 1u);
        }
        EXPECT_EQ(u32At(end, endRecord), 0x06054B50u);
        // The plain end record gets the true directory size, which is small in every case.
        EXPECT_EQ(u32At(end, endRecord + 12), directorySize);
        // Only a field too small for its value holds 0xFFFFFFFF (APPNOTE 4.4.1.4).
        EXPECT_EQ(u32At(end, endRecord + 16), directoryOffset >= 0xFFFFFFFFu ? 0xFFFFFFFFu : directoryOffset);
    }
}

// Inflates a raw deflate stream with zlib: the archive's data read back by another route.
std::vector<std::byte> inflateRaw(std::span<const std::byte> compressed, std::size_t expected) {
    // One spare byte: if the stream inflates to more than expected, the Z_STREAM_END check or the
    // size comparison fails, rather than the excess being dropped unseen.
    std::vector<std::byte> out(expected + 1);
    z_stream stream{};
    // Window bits -15 read raw deflate data, without the zlib header and checksum, which is how
    // ZIP entries hold it.
    EXPECT_EQ(inflateInit2(&stream, -15), Z_OK);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // Z_FINISH in a single call needs room for all the output at once, and the buffer gives it.
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return out;
}

// The defaults are failure values, so a result returned after a failed plan says so in both
// statuses and holds no bytes and no boundary.
struct StreamedZip {
    ZipPlanStatus planned = ZipPlanStatus::SourceFailed;
    ZipPlan plan;
    ZipStreamStatus status = ZipStreamStatus::SourceFailed;
    std::vector<std::byte> bytes; // what the stream handed out
    std::optional<std::string> boundary;
};

// Plans and streams the archive of `data` written to a file, in reads of `step`
// bytes. `change` runs on the file between the two reads (or, with
// `changeAfter` > 0, once the stream has handed out that many bytes). The
// stream confirms the file's stamp as the upload does.
StreamedZip streamZip(const std::filesystem::path& folder, std::span<const std::byte> data, std::string_view name,
                      ZipMethod method, std::size_t step = 65536,
                      const std::function<void(const std::filesystem::path&)>& change = {},
                      std::uint64_t changeAfter = 0, unsigned threads = 0) {
    std::filesystem::path path = folder / "source.dmp";
    writeBytes(path, data);
    StreamedZip zip;
    ReadOnlyFile source;
    EXPECT_EQ(source.open(path, FileSharing::ReadersOnly), ReadStatus::Read);
    // There is one boundary chooser per stretch. The plan feeds each stretch's bytes to the
    // chooser of that index, and once planning ends they are merged into the first in stretch
    // order.
    std::array<BoundaryChooser, zipMostStretches> choosers;
    zip.planned = planZipArchive(
        source, name, method, zip.plan,
        [&choosers](std::size_t stretch, std::span<const std::byte> piece) { choosers[stretch].feed(piece); }, threads);
    if (zip.planned != ZipPlanStatus::Planned) return zip;
    for (std::size_t k = 1; k < choosers.size(); ++k) choosers[0].merge(choosers[k]);
    // archiveBoundary turns the merged chooser and the plan into the archive's boundary. The
    // boundary test holds this to a chooser fed the whole archive, headers included.
    zip.boundary = archiveBoundary(choosers[0], zip.plan);
    // On Windows the file is open for readers only: the change is refused.
    auto tryChange = [&] {
        try {
            change(path);
        } catch (const std::filesystem::filesystem_error&) {
        }
    };
    // With changeAfter 0 the file changes after planning and before any byte is streamed.
    if (change && changeAfter == 0) tryChange();
    // The stream asks this check whether the file still has the stamp taken when it was opened. A
    // differing or unreadable stamp counts as a change.
    ZipArchiveStream stream(source, zip.plan, [&] {
        std::optional<FileStamp> now = source.currentStamp();
        return now && *now == source.stamp();
    });
    std::vector<std::byte> piece(step);
    bool changed = changeAfter == 0;
    while (zip.bytes.size() < zip.plan.archiveSize()) {
        std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(step, zip.plan.archiveSize() - zip.bytes.size()));
        // Each read asks for the next unread offset, as the stream requires. The first refused
        // read ends the loop, and status() then tells why.
        if (!stream.read(zip.bytes.size(), std::span(piece).first(count))) break;
        zip.bytes.insert(zip.bytes.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(count));
        // With changeAfter 100000 and steps of 65536, the change comes after the second read, once
        // 131072 bytes are out.
        if (!changed && zip.bytes.size() >= changeAfter) {
            tryChange();
            changed = true;
        }
    }
    zip.status = stream.status();
    return zip;
}

TEST(ZipStreamed, StoredEntriesAreByteForByteTheWholeArchive) {
    std::filesystem::path folder = testing::scratchFolder("zipstream");
    // The lengths around zipPieceBytes cover data ending just before, on and past a piece seam.
    // Steps of 16384 and 65539 cross those seams at different places.
    for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, zipPieceBytes - 1, zipPieceBytes,
                               2 * zipPieceBytes + 17}) {
        for (std::size_t step : {std::size_t{1} << 14, std::size_t{65536} + 3}) {
            if (length > 100000 && step < 65536) continue;
            SCOPED_TRACE(length);
            std::vector<std::byte> data = patterned(length);
            StreamedZip zip = streamZip(folder, data, "Host.exe.1234.dmp", ZipMethod::Stored, step);
            ASSERT_EQ(zip.planned, ZipPlanStatus::Planned);
            EXPECT_EQ(zip.status, ZipStreamStatus::Done);
            EXPECT_EQ(zip.plan.archiveSize(), zip.bytes.size());
            EXPECT_EQ(zip.bytes, composeZipArchive("Host.exe.1234.dmp", data).value());
        }
    }
    // Read in three stretches at once, their CRCs joined: still the whole archive.
    std::vector<std::byte> data = patterned(3 * zipStretchMinimumBytes + 17);
    // With three threads, data three minimum stretches long plus 17 bytes is split into three
    // stretches.
    ASSERT_EQ(zipReadStretches(data.size(), ZipMethod::Stored, 3), 3u);
    StreamedZip zip = streamZip(folder, data, "Host.exe.1234.dmp", ZipMethod::Stored, zipPieceBytes, {}, 0, 3);
    ASSERT_EQ(zip.status, ZipStreamStatus::Done);
    // Three stretches meet at two joins.
    EXPECT_EQ(zip.plan.stretchJoins.size(), 2u);
    EXPECT_TRUE(zip.bytes == composeZipArchive("Host.exe.1234.dmp", data).value());
}

TEST(ZipStreamed, DeflatedEntriesInflateToTheData) {
    std::filesystem::path folder = testing::scratchFolder("zipdeflate");
    // The real minidump and the run of zeros compress, while 70000 patterned bytes do not, so the
    // halving check leaves that case out.
    std::vector<std::byte> dump = readFileBytes(testing::testDataPath("minidumps/windows.dmp"));
    std::vector<std::byte> zeros(3 * zipPieceBytes + 5);
    for (const auto& data : {std::vector<std::byte>{}, patterned(70000), dump, zeros}) {
        bool compressible = data.size() != 70000;
        SCOPED_TRACE(data.size());
        // A step of 7 makes the stream hand out the deflated output in very small slices.
        for (std::size_t step : {std::size_t{7}, std::size_t{65536}}) {
            if (data.size() > 300000 && step < 100) continue;
            StreamedZip zip = streamZip(folder, data, "a.dmp", ZipMethod::Deflated, step);
            ASSERT_EQ(zip.planned, ZipPlanStatus::Planned);
            ASSERT_EQ(zip.status, ZipStreamStatus::Done);
            const auto& z = zip.bytes;
            // Method 8 is deflate. The name a.dmp ends the 30-byte header at 35, where the
            // compressed data starts.
            EXPECT_EQ(u16At(z, 8), 8);
            EXPECT_EQ(u32At(z, 14), crc32(data));
            std::uint32_t compressed = u32At(z, 18);
            EXPECT_EQ(u32At(z, 22), data.size());
            // Inflating the bytes after the header must give the data back exactly.
            EXPECT_EQ(inflateRaw(std::span(z).subspan(30 + 5, compressed), data.size()), data);
            std::vector<std::byte> end(z.begin() + 35 + compressed, z.end());
            // After the data come the central header and end record, exactly as composeArchiveEnd
            // builds them for a directory at 35 + compressed.
            EXPECT_EQ(end, composeArchiveEnd(zip.plan.entry, 35 + compressed));
            if (compressible && !data.empty()) {
                EXPECT_LT(compressed, data.size() / 2); // minidumps and zeros shrink
            }
        }
    }
}

// A dump that changes between the two reads, or while the second goes on, never
// gives a whole archive: the stream stops before the end records. On Windows
// nobody can change it while it is open for readers only: the archive is whole
// and holds what was planned.
TEST(ZipStreamed, ASourceThatChangesNeverGivesAWholeArchive) {
    std::filesystem::path folder = testing::scratchFolder("zipchange");
    // Three pieces, so a change after 100000 bytes still leaves a piece unread.
    std::vector<std::byte> data = patterned(3 * zipPieceBytes);
    auto keepTime = [](const std::filesystem::path& p, const std::function<void()>& edit) {
        auto written = std::filesystem::last_write_time(p);
        edit();
        std::filesystem::last_write_time(p, written);
    };
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> change;
    };
    // The rewrite XORs one byte with 0x5A, which changes it whatever it was, and keepTime then
    // puts the old write time back.
    const Case cases[] = {
        {"shrinks", [](const std::filesystem::path& p) { std::filesystem::resize_file(p, zipPieceBytes + 10); }},
        {"emptied", [](const std::filesystem::path& p) { std::filesystem::resize_file(p, 0); }},
        {"grows",
         [](const std::filesystem::path& p) {
             std::ofstream(p, std::ios::binary | std::ios::app) << std::string(5000, 'g');
         }},
        {"one byte rewritten, size and time kept",
         [&](const std::filesystem::path& p) {
             keepTime(p, [&] {
                 std::fstream file(p, std::ios::binary | std::ios::in | std::ios::out);
                 file.seekp(static_cast<std::streamoff>(2 * zipPieceBytes + 5));
                 file.put('\x5A' ^ static_cast<char>(data[2 * zipPieceBytes + 5]));
             });
         }},
        {"only the time", [](const std::filesystem::path& p) {
             std::filesystem::last_write_time(p, std::filesystem::last_write_time(p) - std::chrono::hours(1));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (ZipMethod method : {ZipMethod::Stored, ZipMethod::Deflated}) {
            // With after 0 the file changes before streaming starts; with 100000 it changes once
            // two 65536-byte reads are out.
            for (std::uint64_t after : {std::uint64_t{0}, std::uint64_t{100000}}) {
                SCOPED_TRACE(after);
                StreamedZip zip = streamZip(folder, data, "a.dmp", method, 65536, c.change, after);
                ASSERT_EQ(zip.planned, ZipPlanStatus::Planned);
#ifdef _WIN32
                // The bytes cannot change; the time is an attribute, which the share
                // mode may not hold (Windows lets it be set, Wine does not).
                if (zip.status == ZipStreamStatus::Done) {
                    // A finished stream on Windows means the change was refused, so the file still
                    // holds the data.
                    EXPECT_EQ(readFileBytes(folder / "source.dmp"), data);
                    // Only a stored archive can be compared with composeZipArchive byte for byte.
                    if (method == ZipMethod::Stored) {
                        EXPECT_EQ(zip.bytes, composeZipArchive("a.dmp", data).value());
                    }
                    continue;
                }
                // On Windows, a stream that did not finish is accepted only for the time-only
                // change.
                EXPECT_EQ(std::string_view(c.what), "only the time");
#endif
                // Either the stamp check saw the change or reading the file failed.
                EXPECT_TRUE(zip.status == ZipStreamStatus::SourceChanged || zip.status == ZipStreamStatus::SourceFailed)
                    << static_cast<int>(zip.status);
                // Never the end records: no reader can take it for a whole archive.
                EXPECT_LE(zip.bytes.size(), zip.plan.localHeader.size() + zip.plan.entry.compressedSize);
            }
        }
    }
}

TEST(ZipStreamed, ReadsOutOfOrderAreRefused) {
    std::filesystem::path folder = testing::scratchFolder("ziporder");
    std::vector<std::byte> data = patterned(5000);
    writeBytes(folder / "a.dmp", data);
    ReadOnlyFile source;
    ASSERT_EQ(source.open(folder / "a.dmp"), ReadStatus::Read);
    ZipPlan plan;
    ASSERT_EQ(planZipArchive(source, "a.dmp", ZipMethod::Stored, plan), ZipPlanStatus::Planned);
    ZipArchiveStream stream(source, plan);
    std::vector<std::byte> piece(100);
    EXPECT_TRUE(stream.read(0, piece));
    // Repeating the offset just read is refused. After that, the stream also refuses the offset
    // that would have come next.
    EXPECT_FALSE(stream.read(0, piece));
    EXPECT_FALSE(stream.read(100, piece)); // refused for good
}

// The judge: "--" + the boundary chosen occurs nowhere in the archive, and the
// choice is the one a chooser makes that sees the whole archive at once.
TEST(ZipStreamed, TheBoundaryIsChosenForTheWholeArchive) {
    std::filesystem::path folder = testing::scratchFolder("zipwatch");
    // The pattern is the dashed form of the fixed boundary, the text whose presence makes the
    // chooser move away from it.
    const std::string pattern = multipartDashBoundary(multipartBoundary);
    // with overwrites patterned bytes at position at with text, dropping whatever would run past
    // the end of the data.
    auto with = [&](std::size_t length, std::size_t at, std::string_view text) {
        std::vector<std::byte> data = patterned(length, 99);
        for (std::size_t i = 0; i < text.size() && at + i < length; ++i) data[at + i] = static_cast<std::byte>(text[i]);
        return data;
    };
    struct Case {
        const char* where;
        std::vector<std::byte> data;
        std::string name;
    };
    // twice plants the pattern with -0000 at first and with -0001 at second, so both suffixes are
    // taken.
    auto twice = [&](std::size_t length, std::size_t first, std::size_t second) {
        std::vector<std::byte> data = with(length, first, pattern + "-0000");
        std::string text = pattern + "-0001";
        for (std::size_t i = 0; i < text.size(); ++i) data[second + i] = static_cast<std::byte>(text[i]);
        return data;
    };
    // The cases put the pattern inside the data, across piece and stretch seams, at either end of
    // the data, partly or wholly in the entry name, and with a suffix that runs into the end
    // records.
    const Case cases[] = {
        {"nowhere", patterned(2 * zipPieceBytes, 99), "a.dmp"},
        {"middle", with(2 * zipPieceBytes, 5000, pattern), "a.dmp"},
        {"after a bare LF", with(3000, 100, "\n" + pattern), "a.dmp"},
        {"after nothing, with a suffix", with(3000, 100, pattern + "-0000"), "a.dmp"},
        {"across the piece seam", with(2 * zipPieceBytes, zipPieceBytes - 20, pattern + "-0000"), "a.dmp"},
        {"first data bytes", with(3000, 0, pattern + "-0000"), "a.dmp"},
        {"last data bytes", with(3000, 3000 - pattern.size(), pattern), "a.dmp"},
        {"suffix into the end records", with(3000, 3000 - pattern.size() - 2, pattern + "-0"), "a.dmp"},
        {"tiny data", with(pattern.size(), 0, pattern), "a.dmp"},
        {"half in the name, half in the data", with(3000, 0, pattern.substr(25)), "x" + pattern.substr(0, 25)},
        {"in the name", patterned(100, 99), "a" + pattern + "-0000.dmp"},
        // Read in two stretches at once: the pattern across their join.
        {"across the stretch join", with(2 * zipStretchMinimumBytes, zipStretchMinimumBytes - 20, pattern + "-0000"),
         "a.dmp"},
        {"in each stretch", twice(2 * zipStretchMinimumBytes + 10, 100, zipStretchMinimumBytes + 100), "a.dmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        for (ZipMethod method : {ZipMethod::Stored, ZipMethod::Deflated}) {
            // A deflated entry is read in one stretch: the big cases are for stored ones.
            if (method == ZipMethod::Deflated && c.data.size() >= zipStretchMinimumBytes) continue;
            // With two threads, stored data of two minimum stretches is read as two stretches.
            StreamedZip zip = streamZip(folder, c.data, c.name, method, 65536, {}, 0, 2);
            ASSERT_EQ(zip.status, ZipStreamStatus::Done);
            ASSERT_TRUE(zip.boundary);
            // The chosen boundary's dashed form must occur nowhere in the archive bytes, headers
            // and name included.
            EXPECT_FALSE(containsBytes(zip.bytes, multipartDashBoundary(*zip.boundary)));
            BoundaryChooser whole;
            whole.feed(zip.bytes);
            // A chooser fed the whole archive in one piece must make the same choice, so splitting
            // into stretches and pieces changes nothing.
            EXPECT_EQ(zip.boundary, whole.boundary());
            if (method == ZipMethod::Stored) {
                // For stored entries the fixed boundary stays only in the case where the pattern
                // is nowhere. Deflated bytes differ from the data, so only the two checks above
                // apply to them.
                EXPECT_EQ(*zip.boundary == multipartBoundary, std::string_view(c.where) == "nowhere");
            }
        }
    }
}

// The request for a dump is byte for byte the one the upload sent when it went
// through a temporary ZIP (captured then, see testdata/upload/SOURCES.md).
TEST(ZipStreamed, TheFormIsTheOneSentThroughATemporaryZip) {
    std::filesystem::path folder = testing::scratchFolder("zipform");
    const std::pair<const char*, const char*> cases[] = {
        {"minidumps/minidump2.dmp", "upload/minidump2"},
        {"upload/holds-delimiter.dmp", "upload/holds-delimiter"},
    };
    for (const auto& [dumpName, bodyName] : cases) {
        for (ZipMethod method : {ZipMethod::Stored, ZipMethod::Deflated}) {
            // Each fixture is named after its body with -stored or -deflate and .body added. It
            // holds the content type line, a newline, then the body.
            std::string fixtureName = std::string(bodyName) + (method == ZipMethod::Stored ? "-stored" : "-deflate") + ".body";
            SCOPED_TRACE(fixtureName);
            std::vector<std::byte> fixture = readFileBytes(testing::testDataPath(fixtureName));
            ASSERT_FALSE(fixture.empty());
            std::vector<std::byte> dumpBytes = readFileBytes(testing::testDataPath(dumpName));
            // Only this path's name is used, to derive the form's file name Host.exe.4711.zip.
            std::filesystem::path dumpPath = folder / "Host.exe.4711.dmp";
            StreamedZip zip = streamZip(folder, dumpBytes, "Host.exe.4711.dmp", method);
            ASSERT_EQ(zip.status, ZipStreamStatus::Done);
            // The form is rebuilt from its prefix, the streamed archive and the closing, using the
            // boundary the stream chose, and is then compared with the fixture.
            std::string prefix =
                composeFormPrefix({{"product", "Reverb"}, {"platform", "win"}, {"version", "1.4.2"},
                                   {"osVersion", "Windows 10.0.19045"}},
                                  "files", formFileName(zipFileName(dumpPath).string()), "application/zip", *zip.boundary);
            std::string sent = multipartContentType(*zip.boundary) + "\n" + prefix +
                               std::string(reinterpret_cast<const char*>(zip.bytes.data()), zip.bytes.size()) +
                               composeFormClosing(*zip.boundary);
            EXPECT_TRUE(sent == std::string(reinterpret_cast<const char*>(fixture.data()), fixture.size()));
        }
    }
}

TEST(ExclusiveFile, CreatesOnlyWhatIsNotThere) {
    std::filesystem::path folder = testing::scratchFolder("exclusive");
    // The names cover a plain file, a folder, a missing parent and, on POSIX, two symbolic links;
    // only the new name may be created.
    testing::writeFile(folder / "file.zip", "older");
    std::filesystem::create_directories(folder / "folder.zip");
    struct Case {
        const char* name;
        CreateStatus status;
    };
    std::vector<Case> cases = {
        {"new.zip", CreateStatus::Created},
        {"file.zip", CreateStatus::Taken},
        {"folder.zip", CreateStatus::Taken},
        {"missing/new.zip", CreateStatus::Failed},
    };
#ifndef _WIN32
    // A link whose target does not exist still takes its name, and creating through it must not
    // make the target.
    std::filesystem::create_symlink(folder / "target", folder / "dangling.zip");
    std::filesystem::create_symlink(folder / "file.zip", folder / "link.zip");
    cases.push_back({"dangling.zip", CreateStatus::Taken});
    cases.push_back({"link.zip", CreateStatus::Taken});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExclusiveFile file;
        EXPECT_EQ(file.create(folder / c.name), c.status);
        EXPECT_EQ(file.isOpen(), c.status == CreateStatus::Created);
    }
    EXPECT_EQ(readFileBytes(folder / "file.zip").size(), 5u); // nothing written through a name that was taken
    EXPECT_FALSE(std::filesystem::exists(folder / "target"));
#ifndef _WIN32
    // A created file gets owner read and write permission only.
    auto permissions = std::filesystem::status(folder / "new.zip").permissions();
    EXPECT_EQ(permissions & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
    ExclusiveFile file;
    ASSERT_EQ(file.create(folder / "rw.zip"), CreateStatus::Created);
    // writeAt writes in place at an offset: hello world with there written at 6 reads back as
    // hello there.
    ASSERT_TRUE(file.writeAt(0, bytesOf("hello world")));
    ASSERT_TRUE(file.writeAt(6, bytesOf("there")));
    std::string back(11, '\0');
    ASSERT_TRUE(file.readAt(0, std::as_writable_bytes(std::span(back.data(), back.size()))));
    EXPECT_EQ(back, "hello there");
    std::string beyond(12, '\0');
    // Reading 12 bytes of an 11-byte file fails instead of returning fewer.
    EXPECT_FALSE(file.readAt(0, std::as_writable_bytes(std::span(beyond.data(), beyond.size()))));
}

TEST(MultipartBody, ABoundaryTheFileBytesDoNotHoldAfterAnything) {
    const std::string fixed(multipartBoundary);
    const std::string delimiter = "\r\n--" + fixed;
    struct Case {
        const char* what;
        std::string file;
        std::string boundary;
    };
    // Two dashes and the boundary anywhere in the file take that boundary, with or without a CR LF
    // before them. The fixed boundary stays only while its 41 bytes never appear in full;
    // otherwise the choice steps through -0000, -0001 and so on.
    const Case cases[] = {
        {"none", "PK\r\n--" + fixed.substr(0, 40), fixed},
        {"without the CRLF", "PK--" + fixed + "--", fixed + "-0000"},
        {"after a bare LF", "PK\n--" + fixed + "-0000", fixed + "-0001"},
        {"cut short", "PK--" + fixed.substr(0, 40), fixed},
        {"once", "PK" + delimiter + "\r\nContent-Disposition: form-data; name=\"version\"\r\n\r\n9", fixed + "-0000"},
        {"at the very end", "PK" + delimiter, fixed + "-0000"},
        {"blocking the first two", "PK" + delimiter + "-0000" + delimiter + "-0001x", fixed + "-0002"},
        {"blocking with a cut suffix", "PK" + delimiter + "-000", fixed + "-0000"},
        {"a suffix that blocks nothing", "PK" + delimiter + "-00!0", fixed + "-0000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MultipartBody form = buildMultipartBody({{"product", "Reverb"}}, "files", "a.zip", "application/zip",
                                                bytesOf(c.file));
        EXPECT_EQ(form.contentType, "multipart/form-data; boundary=" + c.boundary);
        std::string body = asText(form.body);
        // The body opens with two dashes, the boundary and CR LF. It closes with CR LF, two
        // dashes, the boundary, two dashes and CR LF, which is the boundary plus 8 bytes.
        EXPECT_EQ(body.rfind("--" + c.boundary + "\r\n", 0), 0u);
        EXPECT_EQ(body.substr(body.size() - c.boundary.size() - 8), "\r\n--" + c.boundary + "--\r\n");
        // The file part ends only at the closing delimiter.
        std::string fileStart = "Content-Type: application/zip\r\n\r\n";
        EXPECT_EQ(body.find("\r\n--" + c.boundary, body.find(fileStart)), body.size() - c.boundary.size() - 8);
        // Fed piece by piece, across every seam, the same choice.
        for (std::size_t cut = 1; cut < c.file.size(); cut += 7) {
            BoundaryChooser chooser;
            chooser.feed(bytesOf(std::string_view(c.file).substr(0, cut)));
            chooser.feed(bytesOf(std::string_view(c.file).substr(cut)));
            EXPECT_EQ(chooser.boundary(), c.boundary) << cut;
        }
    }
}

TEST(MultipartBody, PrefixAndClosingAroundTheFileAreTheWholeBody) {
    // composeFormPrefix and composeFormClosing must give exactly what buildMultipartBody puts
    // before and after the file.
    NameValueList fields{{"product", "reverb"}, {"platform", "win"}};
    std::string prefix = composeFormPrefix(fields, "files", "a.zip", "application/zip", multipartBoundary);
    std::string closing = composeFormClosing(multipartBoundary);
    MultipartBody form = buildMultipartBody(fields, "files", "a.zip", "application/zip", bytesOf("PK"));
    EXPECT_EQ(asText(form.body), prefix + "PK" + closing);
    EXPECT_EQ(multipartContentType(multipartBoundary), form.contentType);
}

TEST(MultipartBody, FormFileNamesCannotBreakTheirHeader) {
    // A quote becomes %22 and CR LF become %0D%0A. A percent sign, UTF-8 bytes, spaces and
    // semicolons pass unchanged.
    const std::pair<std::string, std::string> names[] = {
        {"Host.exe.1234.zip", "Host.exe.1234.zip"},
        {"a\"b.zip", "a%22b.zip"},
        {"a\r\nContent-Type: text/html\r\n.zip", "a%0D%0AContent-Type: text/html%0D%0A.zip"},
        {"100%.zip", "100%.zip"},
        {"\xC3\xA9t\xC3\xA9 ; x=1.zip", "\xC3\xA9t\xC3\xA9 ; x=1.zip"},
    };
    for (const auto& [name, form] : names) EXPECT_EQ(formFileName(name), form) << name;
}

TEST(RequestBody, PiecesComeOutInOrderWhateverTheReadSize) {
    // The body is head, then fileLength bytes from readFile, then tail. Each read fills the whole
    // buffer across part seams until fewer bytes remain.
    std::string head = "HEAD-", tail = "-TAIL";
    std::vector<std::byte> file = patterned(1000);
    RequestBody body;
    body.head = bytesOf(head);
    body.tail = bytesOf(tail);
    body.fileLength = file.size();
    body.readFile = [&](std::uint64_t offset, std::span<std::byte> output) {
        if (offset + output.size() > file.size()) return false;
        std::memcpy(output.data(), file.data() + offset, output.size());
        return true;
    };
    std::vector<std::byte> expected = concat({bytesOf(head), file, bytesOf(tail)});
    ASSERT_EQ(body.size(), expected.size());
    // Steps of 5 and 6 end reads on and just past the end of the head; 1010 is the whole body in
    // one read.
    for (std::size_t step : {1u, 3u, 5u, 6u, 999u, 1010u, 4096u}) {
        RequestBodyReader reader(body);
        std::vector<std::byte> out, piece(step);
        while (!reader.done()) {
            std::optional<std::size_t> got = reader.read(piece);
            ASSERT_TRUE(got);
            ASSERT_EQ(*got, std::min<std::size_t>(step, expected.size() - out.size()));
            out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*got));
        }
        EXPECT_EQ(out, expected) << step;
        // A finished reader answers 0 bytes, not a failure.
        EXPECT_EQ(reader.read(piece), std::optional<std::size_t>(0));
    }
    body.fileLength = file.size() + 1; // the file is shorter than said: its read fails
    RequestBodyReader reader(body);
    std::vector<std::byte> piece(4096);
    // This read asks readFile for bytes past the 1000 it has; that read fails, and the reader
    // returns no count.
    EXPECT_EQ(reader.read(piece), std::nullopt);
}

} // namespace
} // namespace crashreporter
