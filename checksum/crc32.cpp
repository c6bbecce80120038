#include "checksum/crc32.h"

#include <zlib.h>

#include <algorithm>
#include <array>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace crashreporter {
namespace {

// zlib's CRC over `first` then `second`.
std::uint32_t zlibCrc32Update(std::uint32_t crc, std::span<const std::byte> first, std::span<const std::byte> second) {
    uLong value = crc;
    for (std::span<const std::byte> data : {first, second}) {
        const auto* bytes = reinterpret_cast<const Bytef*>(data.data());
        std::size_t left = data.size();
        while (left > 0) {
            auto piece = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
            value = ::crc32(value, bytes, piece);
            bytes += piece;
            left -= piece;
        }
    }
    return static_cast<std::uint32_t>(value);
}

// The CRC as polynomial arithmetic over GF(2) with the carry-less multiply
// (Intel, "Fast CRC Computation for Generic Polynomials Using PCLMULQDQ", 2009):
// four 128-bit lanes, each folded 512 bits forward per step by multiplying its
// halves with x^(512+32) and x^(512-32) mod P (bit-reflected, shifted left by
// one), then the lanes folded into one with the 128-bit distance's constants.
// About ten times zlib's table-driven speed on a CPU that has the instruction.
constexpr std::size_t foldedCrcMinimumBytes = 256;

bool carryLessMultiplyAvailable() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    static const bool available = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return available;
#else
    return false;
#endif
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("pclmul,sse4.1"))) inline __m128i foldForward(__m128i lane, __m128i constants, __m128i next) {
    __m128i low = _mm_clmulepi64_si128(lane, constants, 0x00);
    __m128i high = _mm_clmulepi64_si128(lane, constants, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

// `data` is a whole number of 16-byte blocks, at least 64 bytes; `raw` is the
// CRC register before it (the complement of zlib's value).
__attribute__((target("pclmul,sse4.1"))) std::array<std::byte, 16> foldCrc32(std::uint32_t raw,
                                                                              std::span<const std::byte> data) {
    auto load = [&](std::size_t offset) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(data.data() + offset));
    };
    const __m128i by512 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
    const __m128i by128 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
    __m128i lane0 = _mm_xor_si128(load(0), _mm_cvtsi32_si128(static_cast<int>(raw)));
    __m128i lane1 = load(16);
    __m128i lane2 = load(32);
    __m128i lane3 = load(48);
    std::size_t offset = 64;
    for (; offset + 64 <= data.size(); offset += 64) {
        lane0 = foldForward(lane0, by512, load(offset));
        lane1 = foldForward(lane1, by512, load(offset + 16));
        lane2 = foldForward(lane2, by512, load(offset + 32));
        lane3 = foldForward(lane3, by512, load(offset + 48));
    }
    __m128i folded = foldForward(lane0, by128, lane1);
    folded = foldForward(folded, by128, lane2);
    folded = foldForward(folded, by128, lane3);
    for (; offset + 16 <= data.size(); offset += 16) folded = foldForward(folded, by128, load(offset));
    std::array<std::byte, 16> remainder;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(remainder.data()), folded);
    return remainder;
}
#else
std::array<std::byte, 16> foldCrc32(std::uint32_t, std::span<const std::byte>) { return {}; }
#endif

// The same folds four 512-bit registers wide (VPCLMULQDQ with AVX-512): sixteen
// 128-bit lanes, each moved 2048 bits forward per step, then folded into one
// lane 128 bits at a time. Where the CPU has it, about four times the speed of
// the 128-bit folds. Not on Windows, where GCC cannot align the stack for a
// 512-bit register it might have to spill.
constexpr std::size_t wideFoldedCrcMinimumBytes = 1024;

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(_WIN32)
#define CRASHREPORTER_WIDE_CRC 1
bool wideCarryLessMultiplyAvailable() {
    static const bool available = carryLessMultiplyAvailable() && __builtin_cpu_supports("avx512f") &&
                                  __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("vpclmulqdq");
    return available;
}

#define CRC_WIDE_TARGET __attribute__((target("avx512f,avx512vl,vpclmulqdq,pclmul,sse4.1")))

CRC_WIDE_TARGET inline __m512i foldForwardWide(__m512i lanes, __m512i constants, __m512i next) {
    // 0x96: the three-way exclusive or.
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(lanes, constants, 0x00),
                                     _mm512_clmulepi64_epi128(lanes, constants, 0x11), next, 0x96);
}

// The four 128-bit lanes of `lanes`, in order, folded into `folded`.
CRC_WIDE_TARGET inline __m128i foldLanesInto(__m128i folded, __m512i lanes, __m128i by128) {
    std::array<std::byte, 64> stored;
    _mm512_storeu_si512(stored.data(), lanes);
    for (std::size_t lane = 0; lane < 4; ++lane)
        folded = foldForward(folded, by128, _mm_loadu_si128(reinterpret_cast<const __m128i*>(stored.data() + 16 * lane)));
    return folded;
}

// `data` is a whole number of 16-byte blocks, at least 256 bytes.
CRC_WIDE_TARGET std::array<std::byte, 16> foldCrc32Wide(std::uint32_t raw, std::span<const std::byte> data) {
    const std::byte* bytes = data.data();
    const __m512i by2048 = _mm512_set_epi64(0x1322d1430, 0x11542778a, 0x1322d1430, 0x11542778a, 0x1322d1430,
                                            0x11542778a, 0x1322d1430, 0x11542778a);
    const __m128i by128 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
    __m512i lanes0 = _mm512_xor_si512(_mm512_loadu_si512(bytes),
                                      _mm512_castsi128_si512(_mm_cvtsi32_si128(static_cast<int>(raw))));
    __m512i lanes1 = _mm512_loadu_si512(bytes + 64);
    __m512i lanes2 = _mm512_loadu_si512(bytes + 128);
    __m512i lanes3 = _mm512_loadu_si512(bytes + 192);
    std::size_t offset = 256;
    for (; offset + 256 <= data.size(); offset += 256) {
        lanes0 = foldForwardWide(lanes0, by2048, _mm512_loadu_si512(bytes + offset));
        lanes1 = foldForwardWide(lanes1, by2048, _mm512_loadu_si512(bytes + offset + 64));
        lanes2 = foldForwardWide(lanes2, by2048, _mm512_loadu_si512(bytes + offset + 128));
        lanes3 = foldForwardWide(lanes3, by2048, _mm512_loadu_si512(bytes + offset + 192));
    }
    // Folding into nothing gives the first lane itself.
    __m128i folded = foldLanesInto(_mm_setzero_si128(), lanes0, by128);
    folded = foldLanesInto(folded, lanes1, by128);
    folded = foldLanesInto(folded, lanes2, by128);
    folded = foldLanesInto(folded, lanes3, by128);
    for (; offset + 16 <= data.size(); offset += 16)
        folded = foldForward(folded, by128, _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + offset)));
    std::array<std::byte, 16> remainder;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(remainder.data()), folded);
    return remainder;
}
#else
bool wideCarryLessMultiplyAvailable() { return false; }
std::array<std::byte, 16> foldCrc32Wide(std::uint32_t, std::span<const std::byte>) { return {}; }
#endif

} // namespace

std::uint32_t crc32Update(std::uint32_t crc, std::span<const std::byte> data) {
    if (data.size() >= foldedCrcMinimumBytes && carryLessMultiplyAvailable()) {
        // The folds leave a 16-byte remainder with the same CRC as everything
        // folded so far (the starting value taken in), which zlib finishes along
        // with the bytes past the last whole 16.
        std::size_t folded = data.size() & ~std::size_t{15};
        std::array<std::byte, 16> remainder = data.size() >= wideFoldedCrcMinimumBytes && wideCarryLessMultiplyAvailable()
                                                  ? foldCrc32Wide(~crc, data.first(folded))
                                                  : foldCrc32(~crc, data.first(folded));
        return zlibCrc32Update(0xFFFFFFFFu, remainder, data.subspan(folded));
    }
    return zlibCrc32Update(crc, {}, data);
}

std::uint32_t crc32(std::span<const std::byte> data) { return crc32Update(0, data); }

namespace {

// Polynomials over GF(2) modulo the CRC's, bit-reflected as the register holds
// them: the top bit is x^0 and the lowest x^31.
constexpr std::uint32_t crcPolynomial = 0xEDB88320u;
constexpr std::uint32_t polynomialOne = 0x80000000u;

std::uint32_t multiplyModulo(std::uint32_t a, std::uint32_t b) {
    std::uint32_t product = 0;
    for (std::uint32_t term = polynomialOne; term != 0; term >>= 1) {
        if (a & term) product ^= b;
        // b times x: one step towards x^31, reduced when it reaches x^32.
        b = (b & 1u) ? (b >> 1) ^ crcPolynomial : b >> 1;
    }
    return product;
}

// x^(8 * bytes) modulo the polynomial, by squaring.
std::uint32_t shiftByBytes(std::uint64_t bytes) {
    std::uint32_t result = polynomialOne;
    std::uint32_t power = polynomialOne >> 8; // x^8
    for (; bytes != 0; bytes >>= 1) {
        if (bytes & 1u) result = multiplyModulo(result, power);
        power = multiplyModulo(power, power);
    }
    return result;
}

} // namespace

// The CRC is linear: moving A's register past B's bytes multiplies it by
// x^(8|B|), and the pre- and post-inversions of the two values cancel out.
std::uint32_t crc32Combine(std::uint32_t first, std::uint32_t second, std::uint64_t secondLength) {
    return multiplyModulo(shiftByBytes(secondLength), first) ^ second;
}

} // namespace crashreporter
