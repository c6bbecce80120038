// How much one upload may make the store write, and when the disk is too full
// to take another. The decisions are pure; freeBytesOn asks the file system.
//
// Config keys (in the receiver's JSON file):
//   "maxExpansionRatio"  largest uncompressed / compressed size of the dump's
//                        ZIP entry, default 100
//   "minFreeDiskBytes"   uploads are refused with 507 while the storage's file
//                        system has less free space than this, default 1 GiB
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_value.h"

namespace crashreporter {

struct StoreLimits {
    // The test dumps deflate (zlib's default level) at 2.0 to 12.2 : 1; real
    // dumps with large zeroed regions go higher, so the bound is 8 times the
    // largest measured. Deflate itself reaches about 1032 : 1, which is what a
    // decompression bomb uses (1 MiB declaring 1 GiB).
    std::uint64_t maxExpansionRatio = 100;
    // Room kept for the index's WAL, the logs and everything else on the disk
    // once the uploads stop: four times the default largest upload body.
    std::uint64_t minFreeDiskBytes = 1ull << 30;
};

// True when an entry of `compressedSize` bytes may expand to `uncompressedSize`:
// at most maxExpansionRatio times (an empty entry always may).
// The reason given for an entry refused by expansionWithinBound.
std::string expansionRefusal(std::uint64_t maxExpansionRatio);

bool expansionWithinBound(std::uint64_t compressedSize, std::uint64_t uncompressedSize,
                          std::uint64_t maxExpansionRatio);

// True when an upload may be taken with `freeBytes` free on the storage's file
// system; an unknown free space (the query failed) does not refuse.
bool hasRoomForUpload(std::optional<std::uint64_t> freeBytes, const StoreLimits& limits);

// The bytes an unprivileged process may still write on the file system holding
// `folder` (statvfs f_bavail * f_frsize); nothing when it cannot be asked.
std::optional<std::uint64_t> freeBytesOn(const std::filesystem::path& folder);

// One of the keys above read into `limits`: Read, Invalid (with the reason in
// `error`) or NotALimit for any other key.
enum class LimitSetting { NotALimit, Read, Invalid };
LimitSetting readStoreLimitSetting(std::string_view key, const JsonValue& value, StoreLimits& limits,
                                   std::string& error);

} // namespace crashreporter
