// UTF-16 text as it is stored in minidumps (MINIDUMP_STRING), made narrow.
#pragma once

#include <string>
#include <string_view>

namespace crashreporter {

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD. Empty in, empty out.
std::string wideToUtf8(std::u16string_view text);

} // namespace crashreporter
