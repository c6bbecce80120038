// Which capture library wrote a dump, from the user stream the plug-in's own
// capture library adds (type 0x43524301): UTF-8 lines of "key=value" naming the
// library, its version and the module it guards. Pure over the bounded reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dumps/minidump_source.h"

namespace crashreporter {

inline constexpr std::uint32_t capturedByStreamType = 0x43524301;
// The stream is read up to this many bytes, each value up to maxCapturedByValueBytes.
inline constexpr std::uint32_t maxCapturedByStreamBytes = 4096;
inline constexpr std::size_t maxCapturedByValueBytes = 260;

struct CapturedBy {
    std::string library; // "crashreporter-capture"
    std::string version;
    std::string module;  // the guarded module's file name
};

// Nothing when the dump has no such stream or the stream names no library.
std::optional<CapturedBy> readCapturedBy(const MinidumpSource& dump);
// The stream's text alone.
std::optional<CapturedBy> parseCapturedBy(std::string_view text);

} // namespace crashreporter
