// SHA-256, fed in pieces so that a dump is hashed while it is written and never
// held whole. The receiver names every stored dump by it. The digest is
// libcrypto's (EVP); this class only owns its context.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace crashreporter {

class Sha256 {
public:
    using Digest = std::array<std::uint8_t, 32>;

    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::byte> bytes);
    // The digest of everything fed so far; the object is spent afterwards.
    Digest finish();

private:
    evp_md_ctx_st* context_;
};

// Lower-case hexadecimal text of a digest (64 characters).
std::string hexText(const Sha256::Digest& digest);

// The lower-case hex SHA-256 of one buffer.
std::string sha256Hex(std::span<const std::byte> bytes);

// True for exactly 64 characters 0-9 a-f: the form of a stored dump's name.
bool isSha256Hex(std::string_view text);

} // namespace crashreporter
