#include "dumps/minidump_source.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace crashreporter {
namespace {

template <typename Number>
std::optional<Number> readLittleEndian(const MinidumpSource& source, std::uint64_t offset) {
    std::array<std::byte, sizeof(Number)> bytes;
    if (!source.read(offset, bytes)) return std::nullopt;
    Number value = 0;
    for (std::size_t i = sizeof(Number); i-- > 0;) value = static_cast<Number>((value << 8) | std::to_integer<Number>(bytes[i]));
    return value;
}

} // namespace

std::optional<std::uint16_t> MinidumpSource::readU16(std::uint64_t offset) const {
    return readLittleEndian<std::uint16_t>(*this, offset);
}
std::optional<std::uint32_t> MinidumpSource::readU32(std::uint64_t offset) const {
    return readLittleEndian<std::uint32_t>(*this, offset);
}
std::optional<std::uint64_t> MinidumpSource::readU64(std::uint64_t offset) const {
    return readLittleEndian<std::uint64_t>(*this, offset);
}

bool SpanMinidumpSource::readUnchecked(std::uint64_t offset, std::span<std::byte> output) const {
    if (!output.empty()) std::memcpy(output.data(), bytes_.data() + offset, output.size());
    return true;
}

bool FileMinidumpSource::readUnchecked(std::uint64_t offset, std::span<std::byte> output) const {
    if (output.empty()) return true;
    // Large reads (stack pieces) go straight to the caller; small ones share the window.
    if (output.size() > windowSize / 4) return file_.readAt(offset, output);
    bool inWindow = offset >= windowOffset_ && offset - windowOffset_ + output.size() <= windowLength_;
    if (!inWindow) {
        if (!window_) window_.reset(new std::byte[windowSize]);
        windowLength_ = static_cast<std::size_t>(std::min<std::uint64_t>(windowSize, size() - offset));
        if (!file_.readAt(offset, std::span(window_.get(), windowLength_))) {
            windowLength_ = 0;
            return false;
        }
        windowOffset_ = offset;
    }
    std::memcpy(output.data(), window_.get() + (offset - windowOffset_), output.size());
    return true;
}

} // namespace crashreporter
