/*
 * Tests crc32, crc32Update and crc32Combine against known check values and against zlib's crc32
 * and crc32_combine, whose results are taken as the expected ones. Test bytes come from a fixed
 * linear congruential generator, so every run sees the same data. Cuts at chosen points check that
 * continuing a CRC over the rest, or combining the CRCs of two stretches, gives the CRC of the
 * whole. One whole-buffer comparison with zlib is compiled only where _WIN32 is not defined.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "checksum/crc32.h"

namespace crashreporter {
namespace {

// Views the characters as bytes, with no terminator: "123456789" gives nine bytes.
std::span<const std::byte> bytesOf(std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); }

// Each byte is bits 16 to 23 of the next seed, since the cast keeps the low 8 bits of the shifted
// value; seed wraps modulo 2^32, so one seed always yields the same sequence.
std::vector<std::byte> patterned(std::size_t length, std::uint32_t seed = 7) {
    std::vector<std::byte> data(length);
    for (std::byte& byte : data) byte = static_cast<std::byte>((seed = seed * 1103515245 + 12345) >> 16);
    return data;
}

TEST(Crc32, CatalogueCheckValues) {
    // An empty span must give 0, the CRC with nothing fed in.
    EXPECT_EQ(crc32({}), 0u);
    EXPECT_EQ(crc32(bytesOf("123456789")), 0xCBF43926u); // CRC-32/ISO-HDLC check value
    EXPECT_EQ(crc32(bytesOf("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
}

#ifndef _WIN32
TEST(Crc32, AgreesWithZlib) {
    std::vector<std::byte> data;
    std::uint32_t seed = 12345;
    // seed is not reset between lengths, so each length continues the generator instead of
    // repeating the same leading bytes.
    for (std::size_t length : {1u, 3u, 255u, 256u, 4096u, 100003u}) {
        data.resize(length);
        for (std::byte& byte : data) byte = static_cast<std::byte>((seed = seed * 1103515245 + 12345) >> 16);
        uLong expected = ::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
        EXPECT_EQ(crc32(data), expected) << length;
    }
}
#endif

TEST(Crc32, PiecesGiveTheCrcOfTheWhole) {
    std::vector<std::byte> data = patterned(100003);
    // The cuts include 0 and the full length, so one side is empty at either end; crc32Update must
    // continue from the CRC of the first cut bytes.
    for (std::size_t cut : {0u, 1u, 7u, 4096u, 50000u, 100002u, 100003u}) {
        auto whole = std::span<const std::byte>(data);
        EXPECT_EQ(crc32Update(crc32(whole.first(cut)), whole.subspan(cut)), crc32(data)) << cut;
    }
}

// Stretches read apart join into the CRC of the whole: zlib's CRC of the whole
// bytes judges, and zlib's own combination for lengths past 32 bits.
TEST(Crc32, StretchesCombineIntoTheCrcOfTheWhole) {
    std::vector<std::byte> data = patterned(100003);
    auto whole = std::span<const std::byte>(data);
    uLong expected = ::crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    for (std::size_t cut : {0u, 1u, 7u, 4096u, 50000u, 100002u, 100003u}) {
        // crc32Combine takes the length of the second stretch only, here data.size() - cut, e.g.
        // 100003 - 4096 = 95907.
        EXPECT_EQ(crc32Combine(crc32(whole.first(cut)), crc32(whole.subspan(cut)), data.size() - cut), expected) << cut;
    }
    // Lengths of 2^32 and more fit zlib's offset type only when it is 64 bits; the lengths are
    // exactly 2^32, 5 GiB plus 12345, and 2^62 - 1, each with both zero CRCs and two nonzero ones.
    if constexpr (sizeof(z_off_t) >= 8) {
        for (std::uint64_t length : {std::uint64_t{1} << 32, (std::uint64_t{5} << 30) + 12345, ~std::uint64_t{0} >> 2}) {
            for (auto [first, second] : {std::pair{0u, 0u}, std::pair{0x12345678u, 0x9ABCDEF0u}}) {
                EXPECT_EQ(crc32Combine(first, second, length),
                          ::crc32_combine(first, second, static_cast<z_off_t>(length)))
                    << length;
            }
        }
    }
}

// zlib's table-driven CRC judges the folded one: every length around the fold's
// 16- and 64-byte steps and its 256-byte threshold, and around the wide fold's
// 256-byte steps and 1024-byte threshold, at odd alignments, from a zero and a
// running CRC.
TEST(Crc32, AgreesWithZlibAtEveryLengthAndAlignment) {
    std::vector<std::byte> data = patterned(70000 + 3);
    std::vector<std::size_t> lengths = {0,    1,    15,   16,   17,   63,   64,   65,   255,  256,  257,  271,
                                        319,  320,  1000, 1023, 1024, 1025, 1039, 1279, 1280, 1281, 1535, 1536,
                                        2047, 2048, 2063, 4096, 65536};
    // Every length from 240 to 399 is added; at most 65536 bytes starting at offset 3 still fit in
    // the 70003 bytes.
    for (std::size_t length = 240; length < 400; ++length) lengths.push_back(length);
    for (std::size_t length : lengths)
        for (std::size_t offset : {0u, 1u, 3u})
            for (std::uint32_t start : {0u, 0x9E3779B9u}) {
                auto piece = std::span<const std::byte>(data).subspan(offset, length);
                uLong expected = ::crc32(start, reinterpret_cast<const Bytef*>(piece.data()),
                                         static_cast<uInt>(piece.size()));
                // The nonzero start checks that a running CRC is continued, not restarted.
                EXPECT_EQ(crc32Update(start, piece), expected) << length << " at " << offset << " from " << start;
            }
}

} // namespace
} // namespace crashreporter
