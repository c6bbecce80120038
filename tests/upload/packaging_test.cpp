#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "platform/file_system.h"
#include "tests/support/test_paths.h"
#include "upload/crash_upload.h"
#include "upload/multipart_body.h"
#include "upload/os_version.h"
#include "upload/zip_archive.h"

#ifndef _WIN32
#include <zlib.h>
#endif

namespace crashreporter {
namespace {

std::span<const std::byte> bytesOf(std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); }

std::uint32_t u32At(const std::vector<std::byte>& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | std::to_integer<std::uint32_t>(bytes[offset + i]);
    return value;
}
std::uint16_t u16At(const std::vector<std::byte>& bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(bytes[offset]) |
                                      (std::to_integer<unsigned>(bytes[offset + 1]) << 8));
}

TEST(Crc32, CatalogueCheckValues) {
    EXPECT_EQ(crc32({}), 0u);
    EXPECT_EQ(crc32(bytesOf("123456789")), 0xCBF43926u); // CRC-32/ISO-HDLC check value
    EXPECT_EQ(crc32(bytesOf("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
}

#ifndef _WIN32
TEST(Crc32, AgreesWithZlib) {
    std::vector<std::byte> data;
    std::uint32_t seed = 12345;
    for (std::size_t length : {1u, 3u, 255u, 256u, 4096u, 100003u}) {
        data.resize(length);
        for (std::byte& byte : data) byte = static_cast<std::byte>((seed = seed * 1103515245 + 12345) >> 16);
        uLong expected = ::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
        EXPECT_EQ(crc32(data), expected) << length;
    }
}
#endif

TEST(ZipArchive, LayoutOfOneStoredEntry) {
    std::vector<std::byte> data(1000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::byte>(i * 7);
    auto archive = composeZipArchive("Host1.dmp", data);
    ASSERT_TRUE(archive);
    const auto& zip = *archive;
    ASSERT_EQ(zip.size(), 1116u);
    EXPECT_EQ(u32At(zip, 0), 0x04034B50u);
    EXPECT_EQ(u16At(zip, 4), 20);
    EXPECT_EQ(u16At(zip, 6), 0);  // no flags: bit 11 clear
    EXPECT_EQ(u16At(zip, 8), 0);  // stored
    EXPECT_EQ(u32At(zip, 10), 0u); // time and date
    EXPECT_EQ(u32At(zip, 14), crc32(data));
    EXPECT_EQ(u32At(zip, 18), 1000u);
    EXPECT_EQ(u32At(zip, 22), 1000u);
    EXPECT_EQ(u16At(zip, 26), 9);
    EXPECT_EQ(std::memcmp(zip.data() + 30, "Host1.dmp", 9), 0);
    EXPECT_EQ(std::memcmp(zip.data() + 39, data.data(), 1000), 0);
    EXPECT_EQ(u32At(zip, 1039), 0x02014B50u);
    EXPECT_EQ(u32At(zip, 1039 + 12), 0u); // time and date again
    EXPECT_EQ(u32At(zip, 1039 + 16), crc32(data));
    EXPECT_EQ(u32At(zip, 1039 + 42), 0u); // the local header is at 0
    EXPECT_EQ(std::memcmp(zip.data() + 1039 + 46, "Host1.dmp", 9), 0);
    std::size_t end = 1039 + 55;
    EXPECT_EQ(u32At(zip, end), 0x06054B50u);
    EXPECT_EQ(u16At(zip, end + 8), 1);
    EXPECT_EQ(u16At(zip, end + 10), 1);
    EXPECT_EQ(u32At(zip, end + 12), 55u);
    EXPECT_EQ(u32At(zip, end + 16), 1039u);
    EXPECT_EQ(u16At(zip, end + 20), 0);

    auto empty = composeZipArchive("ab", {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 98u + 4u);
    EXPECT_EQ(u32At(*empty, 14), 0u);
}

TEST(ZipArchive, FilesAreReplacedAndMissingFoldersRefused) {
    std::filesystem::path folder = testing::scratchFolder("zip");
    std::ofstream(folder / "a.zip", std::ios::binary) << std::string(5000, 'x');
    ASSERT_TRUE(writeZipArchive(folder / "a.zip", "a.dmp", bytesOf("MDMP")));
    EXPECT_EQ(readFileBytes(folder / "a.zip").size(), 98u + 10u + 4u);
    EXPECT_FALSE(writeZipArchive(folder / "missing" / "a.zip", "a.dmp", bytesOf("MDMP")));
    EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
}

TEST(ZipArchive, EntriesBeyondTheFormatsFieldsAreRefused) {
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

TEST(MultipartBody, TheDocumentedExampleByteForByte) {
    MultipartBody form =
        buildMultipartBody({{"product", "reverb"}, {"platform", "win"}}, "files", "a.zip", "application/zip",
                           bytesOf("PK"));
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
    EXPECT_EQ(buildMultipartBody({}, "", "", "", {}).body.size(), 166u);
    NameValueList fields{{"name", "value"}, {"", ""}, {"q\"\r\n", "\xFF"}};
    std::string file(300, '\0');
    MultipartBody form = buildMultipartBody(fields, "files", "x.zip", "application/zip", bytesOf(file));
    std::size_t expected = 49 + 117 + 5 + 5 + 15 + file.size();
    for (const auto& [name, value] : fields) expected += 90 + name.size() + value.size();
    EXPECT_EQ(form.body.size(), expected);
    EXPECT_EQ(form.body.capacity(), form.body.size()); // reserved once, exactly
    EXPECT_EQ(asText(form.body).substr(form.body.size() - 4), "--\r\n");
}

TEST(OsVersionText, FormedFromTheThreeNumbers) {
    EXPECT_EQ(formatOsVersionText(OsVersionNumbers{10, 0, 22631}), "Windows 10.0.22631");
    EXPECT_EQ(formatOsVersionText(std::nullopt), "Windows");
    EXPECT_EQ(parseReleaseNumbers("6.1.0-18-amd64").value().major, 6u);
    EXPECT_EQ(formatOsVersionText(parseReleaseNumbers("6.1.0-18-amd64")), "Windows 6.1.0");
    EXPECT_EQ(formatOsVersionText(parseReleaseNumbers("23.4")), "Windows 23.4.0");
    EXPECT_EQ(formatOsVersionText(parseReleaseNumbers("5")), "Windows 5.0.0");
    EXPECT_EQ(parseReleaseNumbers("generic"), std::nullopt);
    std::string text = osVersionText();
    EXPECT_EQ(text.rfind("Windows ", 0), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '.'), 2) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), ' '), 1) << text;
    EXPECT_EQ(osVersionText(), text);
}

TEST(CrashUpload, ProductAndAnswerRules) {
    EXPECT_EQ(productName("a.b.Reverb"), "Reverb");
    EXPECT_EQ(productName("Reverb"), "Reverb");
    EXPECT_EQ(productName("a.b."), "");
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

TEST(CrashUpload, ZipNamesStepAroundOlderOnes) {
    std::filesystem::path folder = testing::scratchFolder("zipnames");
    std::filesystem::path dump = std::filesystem::path("dumps") / "Host.exe.1234.dmp";
    EXPECT_EQ(chooseZipPath(folder, dump), folder / "Host.exe.1234.zip");
    std::ofstream(folder / "Host.exe.1234.zip") << "old";
    EXPECT_EQ(chooseZipPath(folder, dump), folder / "Host.exe.1234_1.zip");
    std::filesystem::create_directories(folder / "Host.exe.1234_1.zip");
    EXPECT_EQ(chooseZipPath(folder, dump), folder / "Host.exe.1234_2.zip");
    EXPECT_EQ(chooseZipPath(folder, ".hidden.dmp"), folder / ".hidden.zip");
}

} // namespace
} // namespace crashreporter
