// Which modules' files the receiver may ask the configured symbol servers for:
// Windows' own and the runtimes', never a maker's or a host's, so that the
// names and identities leaving the machine are those of public files.
#pragma once

#include <string_view>

namespace crashreporter {

// True for a module loaded from the Windows folder ("C:\Windows\System32\...",
// "\SystemRoot\...", "\\?\C:\Windows\..."; any drive, any case), or named in
// the operating system's or the runtimes' lists (crash_signature.h).
bool isSymbolServerModule(std::string_view modulePath);

} // namespace crashreporter
