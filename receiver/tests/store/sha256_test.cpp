/*
 * Checks the SHA-256 code in three ways. It compares results against known digests for fixed
 * texts. It compares them against digests of a generated byte pattern at lengths around the
 * 64-byte block edges. It also checks that feeding those same bytes to Sha256::update in pieces of
 * several sizes gives the same digest as sha256Hex over the whole input. Finally it checks that
 * isSha256Hex refuses upper-case, short and path-like names.
 */
#include "receiver/store/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace crashreporter {
namespace {

// The bytes follow i*7 % 251, so the pattern repeats only every 251 bytes and no two 64-byte
// blocks are alike; for example, i = 40 gives 280 % 251 = 29.
std::vector<std::byte> pattern(std::size_t length) {
    std::vector<std::byte> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = std::byte(static_cast<std::uint8_t>(i * 7 % 251));
    return bytes;
}

// The span views the string's own characters without copying, so the string must outlive it; the
// temporaries passed in below live to the end of each EXPECT_EQ.
std::span<const std::byte> text(const std::string& value) {
    return std::as_bytes(std::span(value.data(), value.size()));
}

TEST(Sha256, KnownVectorsFromFips180) {
    // An empty span still hashes to one padded block, so this checks the no-data path through
    // padding alone.
    EXPECT_EQ(sha256Hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex(text("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256Hex(text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sha256Hex(text(std::string(1000000, 'a'))),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Digests computed with Python's hashlib for bytes i*7 % 251, around the
// lengths where the padding needs a second block.
TEST(Sha256, MatchesHashlibAroundBlockEdgesWhateverThePieces) {
    // Padding adds at least one 0x80 byte and an 8-byte length, so 55 bytes still fit one 64-byte
    // block while 56 force a second; 119 and 120 are the same edge one block later.
    const std::vector<std::pair<std::size_t, std::string>> cases = {
        {1, "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
        {55, "8af594de0e003fdee5c8bb088216c824349b4137070f559574f4a4bddd27b714"},
        {56, "db81bc2bfd43620591df192139062da77d4c376f1888ea3d2190bd07c8d901f9"},
        {57, "4d95ad65f5ec430c9a97ae9243b87d4d6fa0c474288c93cecfbfe9257e711780"},
        {63, "bd535b38bf0d0d1a09d370b7e34b2696cea3767801a45d5611a4aaa6954e8527"},
        {64, "292be91abe8c0909fe3d26575af5755eee74d23816dc68c3ba41765136967654"},
        {65, "ba65aedf7884642499a59ae124894611d986cf429e69f569488048af3a99e25a"},
        {119, "d367ab298e74477421127b0b448667c37c006c636f5738f081c39388756e5fad"},
        {120, "be7beb9c82089eb08da8fe6eb30c13b9d56869014e228a8c3eb0fdfe832efab2"},
        {127, "770cba7b80c7615a327db5812ccd3f80895d801b587448fcd0b2c1a10f5c88a3"},
        {128, "cb5311e1d7aa8e11d6af7081f3ffc3e4efa008c7483a1a791fe170bf37546ba7"},
        {1000, "59425e4412e296fc74736673ce067027f384203f59c0d2c3e6be7b13347b3ffc"},
        {100000, "96ad0ddabe9c733d4550fde750255a94806811029be67504bd9bd68e556686b9"},
    };
    for (const auto& [length, expected] : cases) {
        auto bytes = pattern(length);
        EXPECT_EQ(sha256Hex(bytes), expected) << length;
        // The piece sizes are below, equal to and just over one 64-byte block, plus one larger
        // than most lengths, so update must carry partial blocks across calls.
        for (std::size_t piece : {1u, 3u, 63u, 64u, 65u, 4096u}) {
            Sha256 hash;
            for (std::size_t at = 0; at < bytes.size(); at += piece)
                hash.update(std::span(bytes).subspan(at, std::min(piece, bytes.size() - at)));
            EXPECT_EQ(hexText(hash.finish()), expected) << length << " in pieces of " << piece;
        }
    }
}

TEST(Sha256, StoredNamesAreLowerCaseHexOfLength64) {
    EXPECT_TRUE(isSha256Hex(sha256Hex({})));
    EXPECT_FALSE(isSha256Hex("E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"));
    EXPECT_FALSE(isSha256Hex("e3b0"));
    // Right length but with path characters, so a checked name can never lead out of the store
    // folder.
    EXPECT_FALSE(isSha256Hex("../b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

} // namespace
} // namespace crashreporter
