/*
 * Reads up to three dot-separated decimal numbers from the start of a release text.
 */
#include "platform/os_version.h"

namespace crashreporter {

std::optional<OsVersionNumbers> parseReleaseNumbers(const std::string& release) {
    std::uint32_t numbers[3] = {0, 0, 0};
    std::size_t position = 0;
    for (int index = 0; index < 3; ++index) {
        std::size_t start = position;
        std::uint64_t value = 0;
        while (position < release.size() && release[position] >= '0' && release[position] <= '9') {
            value = value * 10 + static_cast<unsigned>(release[position] - '0');
            // Clamped so that a long run of digits cannot wrap: "99999999999" gives 4294967295.
            if (value > 0xFFFFFFFFu) value = 0xFFFFFFFFu;
            ++position;
        }
        if (position == start) {
            if (index == 0) return std::nullopt;
            break;
        }
        numbers[index] = static_cast<std::uint32_t>(value);
        // Stops at the first character after a number that is not a dot, so "5.x" yields 5, 0, 0:
        // the second pass finds no digit and breaks.
        if (position >= release.size() || release[position] != '.') break;
        ++position;
    }
    return OsVersionNumbers{numbers[0], numbers[1], numbers[2]};
}

} // namespace crashreporter
