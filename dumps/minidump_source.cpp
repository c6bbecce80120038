/*
 * Integers are built from the bytes that read returns, least significant first, so a value comes
 * out the same on any host. The span source copies straight from its bytes, while the file source
 * serves small reads from two cached windows: a read running forward grows the window it
 * continues, a jump refills the one used least recently, and large reads skip the windows.
 * bytesReadFromFile_ counts every byte fetched from the file, and open resets it with the windows.
 */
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
    // Walks from the last byte down, shifting each in below the earlier ones: bytes 01 02 03 04
    // give 0x04030201.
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

ReadStatus FileMinidumpSource::open(const std::filesystem::path& path) {
    // Emptying every window keeps bytes cached from a previously opened file from being served for
    // this one.
    for (Window& window : windows_) window.length = 0;
    bytesReadFromFile_ = 0;
    return file_.open(path, FileSharing::ReadersOnly);
}

bool FileMinidumpSource::readFromFile(std::uint64_t offset, std::span<std::byte> output) const {
    bytesReadFromFile_ += output.size();
    return file_.readAt(offset, output);
}

bool FileMinidumpSource::readUnchecked(std::uint64_t offset, std::span<std::byte> output) const {
    if (output.empty()) return true;
    // Large reads (stack pieces, long names) go straight to the caller; small ones share the windows.
    if (output.size() > windowSize / 4) return readFromFile(offset, output);
    for (Window& window : windows_) {
        if (window.length != 0 && offset >= window.offset && offset - window.offset + output.size() <= window.length) {
            std::memcpy(output.data(), window.bytes.get() + (offset - window.offset), output.size());
            window.lastUse = ++uses_;
            return true;
        }
    }
    // A read that starts inside a window or just past its end goes on reading forward
    // through it: that window grows. Any other read is a jump: it takes the window
    // used least recently, with a small fill.
    Window* chosen = nullptr;
    std::size_t fill = firstFillSize;
    // For a window at 1000 of length 4096, a read at 5096 continues it, and that window's fill
    // doubles from its last fill, capped at windowSize.
    for (Window& window : windows_) {
        if (window.length != 0 && offset >= window.offset &&
            offset - window.offset <= window.length + firstFillSize) {
            chosen = &window;
            fill = std::min(windowSize, 2 * window.fill);
            break;
        }
    }
    if (!chosen) chosen = windows_[0].lastUse <= windows_[1].lastUse ? &windows_[0] : &windows_[1];
    // The fill is at least the request, so the copy below takes all of it from the window.
    fill = std::max(fill, output.size());
    if (!chosen->bytes) chosen->bytes.reset(new std::byte[windowSize]);
    std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(fill, size() - offset));
    // Zeroed before reading, so a failed read leaves the window empty rather than holding stale
    // bytes under a new offset.
    chosen->length = 0;
    if (!readFromFile(offset, std::span(chosen->bytes.get(), length))) return false;
    chosen->offset = offset;
    chosen->length = length;
    chosen->fill = fill;
    chosen->lastUse = ++uses_;
    std::memcpy(output.data(), chosen->bytes.get(), output.size());
    return true;
}

} // namespace crashreporter
