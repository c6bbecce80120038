// CRC-32/ISO-HDLC (reflected polynomial 0xEDB88320), as ZIP headers carry it:
// the uploader's archives and the receiver's check of what it unpacks. With the
// carry-less multiply where the CPU has it, several times zlib's table speed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace crashreporter {

std::uint32_t crc32(std::span<const std::byte> data);
// The CRC-32 of the bytes given so far followed by `data`; start from 0.
std::uint32_t crc32Update(std::uint32_t crc, std::span<const std::byte> data);
// The CRC-32 of A followed by B from crc32(A), crc32(B) and B's length: what lets
// stretches of one file be read at the same time.
std::uint32_t crc32Combine(std::uint32_t first, std::uint32_t second, std::uint64_t secondLength);

} // namespace crashreporter
