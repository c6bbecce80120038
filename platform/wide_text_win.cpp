#include "platform/wide_text.h"

#include <windows.h>

namespace crashreporter {

std::string wideToUtf8(std::u16string_view text) {
    if (text.empty()) return {};
    // No flags: the platform puts U+FFFD in place of an unpaired surrogate.
    auto wide = reinterpret_cast<const wchar_t*>(text.data());
    int units = static_cast<int>(text.size());
    int length = WideCharToMultiByte(CP_UTF8, 0, wide, units, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return {};
    std::string narrow(static_cast<std::size_t>(length), '\0');
    length = WideCharToMultiByte(CP_UTF8, 0, wide, units, narrow.data(), length, nullptr, nullptr);
    narrow.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    return narrow;
}

} // namespace crashreporter
