// SHA-256 (FIPS 180-4), fed in pieces so that a dump is hashed while it is
// written and never held whole. The receiver names every stored dump by it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace crashreporter {

class Sha256 {
public:
    using Digest = std::array<std::uint8_t, 32>;

    Sha256();
    void update(std::span<const std::byte> bytes);
    // The digest of everything fed so far; the object is spent afterwards.
    Digest finish();

private:
    void compressBlock(const std::uint8_t* block);

    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, 64> pending_{};
    std::size_t pendingLength_ = 0;
    std::uint64_t totalLength_ = 0;
};

// Lower-case hexadecimal text of a digest (64 characters).
std::string hexText(const Sha256::Digest& digest);

// The lower-case hex SHA-256 of one buffer.
std::string sha256Hex(std::span<const std::byte> bytes);

// True for exactly 64 characters 0-9 a-f: the form of a stored dump's name.
bool isSha256Hex(std::string_view text);

} // namespace crashreporter
