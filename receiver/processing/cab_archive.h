// The compressed form of a symbol server's files: "<name>/<id>/<name with its
// last character replaced by _>" is a cabinet (CAB) holding the one file, as
// Microsoft's makecab writes it (MSZIP; LZX too). Unpacked with libmspack,
// never by our own decompressor, from bytes in memory to a sink, bounded.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace crashreporter {

enum class CabUnpacking {
    Unpacked,
    NotACab,    // no cabinet header, or one libmspack cannot read
    NoSuchFile, // no entry named `wantedName` (and more than one entry)
    TooLarge,   // the entry is larger than `maxBytes` (declared, or as it came out)
    Damaged,    // a checksum or the compressed data is wrong, or the sink refused
};

// The entry named `wantedName` (compared without regard to ASCII case, on its
// last path component), or the cabinet's only entry, written to `sink` in
// pieces; at most `maxBytes` in all.
CabUnpacking unpackCabEntry(std::span<const std::byte> cabinet, std::string_view wantedName, std::uint64_t maxBytes,
                            const std::function<bool(std::span<const std::byte>)>& sink);

std::string_view cabUnpackingText(CabUnpacking result);

} // namespace crashreporter
