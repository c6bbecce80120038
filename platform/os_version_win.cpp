#include "platform/os_version.h"

#include <windows.h>

namespace crashreporter {
namespace {

// RTL_OSVERSIONINFOW, 276 bytes.
struct VersionRecord {
    ULONG size;
    ULONG majorVersion;
    ULONG minorVersion;
    ULONG buildNumber;
    ULONG platformId;
    WCHAR servicePack[128];
};
static_assert(sizeof(VersionRecord) == 276);

using RtlGetVersionFunction = LONG(WINAPI*)(VersionRecord*);

} // namespace

std::optional<OsVersionNumbers> queryOsVersionNumbers() {
    // ntdll is loaded in every process; looked up at run time, it is not an import.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll) return std::nullopt;
    FARPROC found = GetProcAddress(ntdll, "RtlGetVersion");
    if (!found) return std::nullopt;
    auto rtlGetVersion = reinterpret_cast<RtlGetVersionFunction>(reinterpret_cast<void*>(found));
    VersionRecord record{};
    record.size = sizeof record;
    if (rtlGetVersion(&record) != 0) return std::nullopt;
    return OsVersionNumbers{record.majorVersion, record.minorVersion, record.buildNumber};
}

std::string queryOsName() { return "Windows"; }

} // namespace crashreporter
