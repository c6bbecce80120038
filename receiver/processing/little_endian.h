// Little-endian numbers read from a byte span at an offset, checked: nothing
// when the bytes are not all there. The PE reader and the walker's memory views
// read every field through these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace crashreporter {

// True when `length` bytes at `offset` lie wholly inside `bytes` (64-bit arithmetic).
inline bool spanHolds(std::span<const std::byte> bytes, std::uint64_t offset, std::uint64_t length) {
    return offset <= bytes.size() && length <= bytes.size() - offset;
}

// The `length` bytes at `offset`, or an empty span when they are not all there.
inline std::span<const std::byte> subspanAt(std::span<const std::byte> bytes, std::uint64_t offset, std::uint64_t length) {
    if (!spanHolds(bytes, offset, length)) return {};
    return bytes.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

template <typename Number>
std::optional<Number> readLittleEndianAt(std::span<const std::byte> bytes, std::uint64_t offset) {
    if (!spanHolds(bytes, offset, sizeof(Number))) return std::nullopt;
    Number value = 0;
    for (std::size_t i = sizeof(Number); i-- > 0;)
        value = static_cast<Number>((value << 8) | std::to_integer<Number>(bytes[static_cast<std::size_t>(offset) + i]));
    return value;
}

inline std::optional<std::uint8_t> readU8At(std::span<const std::byte> bytes, std::uint64_t offset) {
    return readLittleEndianAt<std::uint8_t>(bytes, offset);
}
inline std::optional<std::uint16_t> readU16At(std::span<const std::byte> bytes, std::uint64_t offset) {
    return readLittleEndianAt<std::uint16_t>(bytes, offset);
}
inline std::optional<std::uint32_t> readU32At(std::span<const std::byte> bytes, std::uint64_t offset) {
    return readLittleEndianAt<std::uint32_t>(bytes, offset);
}
inline std::optional<std::uint64_t> readU64At(std::span<const std::byte> bytes, std::uint64_t offset) {
    return readLittleEndianAt<std::uint64_t>(bytes, offset);
}

} // namespace crashreporter
