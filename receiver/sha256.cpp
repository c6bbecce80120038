/*
 * Computes SHA-256 in pieces. update gathers input into 64-byte blocks and compresses each full
 * block into the eight-word state_, carrying up to 63 leftover bytes in pending_ between calls.
 * finish pads what is left, compresses it through the same update path and writes state_ out
 * big-endian. totalLength_ counts every byte fed so the padding can carry the message length.
 * hexText, sha256Hex and isSha256Hex convert a digest to and from the lower-case hex form.
 */
#include "receiver/sha256.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>

namespace crashreporter {
namespace {

// The first 32 bits of the fractional parts of the cube roots of the first 64 primes.
constexpr std::array<std::uint32_t, 64> roundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// The most significant byte comes first whatever the host's order, as SHA-256 reads its message
// words: bytes 01 02 03 04 give 0x01020304.
std::uint32_t loadBigEndian32(const std::uint8_t* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

} // namespace

// state_ starts from the eight initial words FIPS 180-4 fixes for SHA-256, while pending_ and both
// lengths start empty, so every digest begins from the same point.
Sha256::Sha256()
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

// Expands the block's 16 words into a 64-word schedule, runs 64 rounds on working copies of the
// state, then adds the result into state_. All sums wrap modulo 2^32 because every value is a
// uint32_t.
void Sha256::compressBlock(const std::uint8_t* block) {
    std::array<std::uint32_t, 64> schedule;
    for (std::size_t i = 0; i < 16; ++i) schedule[i] = loadBigEndian32(block + 4 * i);
    // Each later schedule word mixes four earlier ones: the words 16 and 7 places back, plus
    // rotated and shifted forms of the words 15 and 2 places back.
    for (std::size_t i = 16; i < 64; ++i) {
        std::uint32_t s0 = std::rotr(schedule[i - 15], 7) ^ std::rotr(schedule[i - 15], 18) ^ (schedule[i - 15] >> 3);
        std::uint32_t s1 = std::rotr(schedule[i - 2], 17) ^ std::rotr(schedule[i - 2], 19) ^ (schedule[i - 2] >> 10);
        schedule[i] = schedule[i - 16] + s0 + schedule[i - 7] + s1;
    }
    // The working copies leave state_ untouched until the additions after the last round.
    auto [a, b, c, d, e, f, g, h] = state_;
    for (std::size_t i = 0; i < 64; ++i) {
        std::uint32_t sum1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
        std::uint32_t choose = (e & f) ^ (~e & g);
        std::uint32_t t1 = h + sum1 + choose + roundConstants[i] + schedule[i];
        std::uint32_t sum0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
        std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        std::uint32_t t2 = sum0 + majority;
        // Each round shifts the eight registers down by one, putting d + t1 into e and t1 + t2
        // into a.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding the block's result into the previous state, rather than replacing it, chains each
    // block to all those before it.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    state_[5] += f;
    state_[6] += g;
    state_[7] += h;
}

// Tops up a partly filled block from earlier calls first, then compresses whole 64-byte blocks
// straight from the caller's memory, then keeps the remainder. Example: with 60 bytes pending,
// feeding 100 takes 4 to complete and compress pending_, compresses one block of the next 64, and
// stores the last 32.
void Sha256::update(std::span<const std::byte> bytes) {
    auto data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::size_t length = bytes.size();
    // The count is taken before any bytes are consumed, so it includes bytes that stay pending.
    totalLength_ += length;
    if (pendingLength_ > 0) {
        std::size_t take = std::min(length, pending_.size() - pendingLength_);
        std::memcpy(pending_.data() + pendingLength_, data, take);
        pendingLength_ += take;
        data += take;
        length -= take;
        // When the block is still incomplete, length is 0 here; without this return, the last line
        // would set pendingLength_ to 0 and lose the bytes just gathered.
        if (pendingLength_ < pending_.size()) return;
        compressBlock(pending_.data());
        pendingLength_ = 0;
    }
    for (; length >= 64; data += 64, length -= 64) compressBlock(data);
    if (length > 0) std::memcpy(pending_.data(), data, length);
    // This also resets the count to 0 when the input ended exactly on a block boundary.
    pendingLength_ = length;
}

// bitLength is captured before the padding goes through update, because update adds the padding's
// own bytes to totalLength_.
Sha256::Digest Sha256::finish() {
    // Padding: 0x80, zeros up to 56 mod 64, then the message length in bits, big-endian.
    std::uint64_t bitLength = totalLength_ * 8;
    // 72 bytes is the most ever needed: with 56 bytes pending, padLength is 64, plus 8 length
    // bytes.
    std::array<std::uint8_t, 72> padding{};
    padding[0] = 0x80;
    // Makes pending plus padding land on 56 mod 64. With 10 bytes pending, 46 padding bytes plus 8
    // length bytes fill one block. With 60 pending, 60 padding bytes give 128 bytes and two
    // blocks, because the length field no longer fits in the current one.
    std::size_t padLength = (pendingLength_ < 56 ? 56 : 120) - pendingLength_;
    // The length goes in most significant byte first; the bytes between 0x80 and it stay zero from
    // the value-initialised array.
    for (std::size_t i = 0; i < 8; ++i) padding[padLength + i] = static_cast<std::uint8_t>(bitLength >> (56 - 8 * i));
    update(std::as_bytes(std::span(padding.data(), padLength + 8)));
    // After the padding, pending_ is empty and state_ holds the hash; each word is written out
    // big-endian.
    Digest digest;
    for (std::size_t i = 0; i < 8; ++i) {
        for (std::size_t j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * j));
    }
    return digest;
}

// Two characters per byte, high nibble first, so 32 bytes give 64 characters.
std::string hexText(const Sha256::Digest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (std::uint8_t byte : digest) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

std::string sha256Hex(std::span<const std::byte> bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hexText(hash.finish());
}

// Only lower-case digits pass, the same form hexText produces, so names compare exactly.
bool isSha256Hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

} // namespace crashreporter
