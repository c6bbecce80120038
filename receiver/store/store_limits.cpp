/*
 * Holds the upload size and disk-space checks and reads their two config keys; only freeBytesOn
 * asks the file system, and the rest compute from their arguments.
 */
#include "receiver/store/store_limits.h"

#include <sys/statvfs.h>

#include <cmath>

namespace crashreporter {

// Compares by division so the product never overflows. With ratio 100, 10 compressed to 1000 gives
// quotient 100 and remainder 0, so it is allowed, while 1001 leaves remainder 1 and is refused.
// Any data from a zero-byte compressed entry is refused.
bool expansionWithinBound(std::uint64_t compressedSize, std::uint64_t uncompressedSize,
                          std::uint64_t maxExpansionRatio) {
    if (uncompressedSize == 0) return true;
    if (compressedSize == 0) return false;
    // uncompressed / compressed <= ratio, without the product overflowing.
    return uncompressedSize / compressedSize < maxExpansionRatio ||
           (uncompressedSize / compressedSize == maxExpansionRatio && uncompressedSize % compressedSize == 0);
}

// A missing free-space reading never refuses an upload.
bool hasRoomForUpload(std::optional<std::uint64_t> freeBytes, const StoreLimits& limits) {
    return !freeBytes || *freeBytes >= limits.minFreeDiskBytes;
}

std::optional<std::uint64_t> freeBytesOn(const std::filesystem::path& folder) {
    struct statvfs status {};
    if (::statvfs(folder.c_str(), &status) != 0) return std::nullopt;
    // Both fields are widened to 64 bits before multiplying.
    return std::uint64_t{status.f_bavail} * std::uint64_t{status.f_frsize};
}

LimitSetting readStoreLimitSetting(std::string_view key, const JsonValue& value, StoreLimits& limits,
                                   std::string& error) {
    // A non-number becomes -1, below either minimum, so it gets the same message; the negated
    // comparison also rejects NaN, floor rejects fractions such as 2.5, and the upper bound keeps
    // the cast in range.
    auto wholeNumber = [&](double minimum, std::uint64_t& output) {
        double number = value.kind() == JsonKind::Number ? value.numberValue() : -1;
        if (!(number >= minimum && number <= 9.0e15) || std::floor(number) != number) {
            error = "\"" + std::string(key) + "\" must be a whole number of at least " +
                    std::to_string(static_cast<std::uint64_t>(minimum));
            return LimitSetting::Invalid;
        }
        output = static_cast<std::uint64_t>(number);
        return LimitSetting::Read;
    };
    // The ratio must be at least 1, while the free-space floor may be 0, which never refuses.
    if (key == "maxExpansionRatio") return wholeNumber(1, limits.maxExpansionRatio);
    if (key == "minFreeDiskBytes") return wholeNumber(0, limits.minFreeDiskBytes);
    return LimitSetting::NotALimit;
}

std::string expansionRefusal(std::uint64_t maxExpansionRatio) {
    return "the entry expands more than " + std::to_string(maxExpansionRatio) + " times its compressed size, more than any dump";
}

} // namespace crashreporter
