/*
 * Reads fixed offsets of the minidump header, the system-info stream and the exception stream, all
 * through MinidumpSource's checked reads. isMinidump checks the header and the placement of the
 * directory. readSystemFacts gives the platform and Windows version, and readCrashFacts gives the
 * exception code, address and holding module. A failed read leaves the affected facts at their
 * defaults.
 */
#include "receiver/processing/crash_facts.h"

#include "receiver/processing/module_list.h"

namespace crashreporter {
namespace {

constexpr std::uint64_t headerVersion = 4;             // MINIDUMP_HEADER.Version
constexpr std::uint64_t headerStreamCount = 8;         // MINIDUMP_HEADER.NumberOfStreams
constexpr std::uint64_t headerDirectoryRva = 12;       // MINIDUMP_HEADER.StreamDirectoryRva
constexpr std::uint64_t exceptionCodeOffset = 8;       // MINIDUMP_EXCEPTION_STREAM.ExceptionRecord.ExceptionCode
constexpr std::uint64_t exceptionAddressOffset = 24;   // ...ExceptionRecord.ExceptionAddress
constexpr std::uint64_t systemMajorVersion = 8;        // MINIDUMP_SYSTEM_INFO.MajorVersion
constexpr std::uint64_t systemMinorVersion = 12;       // MINIDUMP_SYSTEM_INFO.MinorVersion
constexpr std::uint64_t systemBuildNumber = 16;        // MINIDUMP_SYSTEM_INFO.BuildNumber
constexpr std::uint64_t systemPlatformId = 20;         // MINIDUMP_SYSTEM_INFO.PlatformId
constexpr std::uint32_t platformWin32Nt = 2;           // VER_PLATFORM_WIN32_NT

} // namespace

bool isMinidump(const MinidumpSource& dump) {
    auto signature = dump.readU32(0);
    auto version = dump.readU32(headerVersion);
    auto streamCount = dump.readU32(headerStreamCount);
    auto directory = dump.readU32(headerDirectoryRva);
    if (!signature || !version || !streamCount || !directory) return false;
    // Only the low 16 bits are compared, since they hold the format version and the high half may
    // differ between writers.
    if (*signature != minidumpSignature || (*version & 0xFFFF) != minidumpVersion) return false;
    // The directory must lie inside the file: stream count times entry size, starting at its RVA.
    return dump.fits(*directory, minidumpDirectoryEntrySize * *streamCount);
}

SystemFacts readSystemFacts(const MinidumpSource& dump) {
    SystemFacts facts;
    auto stream = findMinidumpStream(dump, SystemInfoStream);
    if (!stream) return facts;
    auto major = dump.readU32(std::uint64_t{*stream} + systemMajorVersion);
    auto minor = dump.readU32(std::uint64_t{*stream} + systemMinorVersion);
    auto build = dump.readU32(std::uint64_t{*stream} + systemBuildNumber);
    auto platform = dump.readU32(std::uint64_t{*stream} + systemPlatformId);
    // An unreadable platform compares unequal to the NT value too, so it also leaves the facts
    // empty. For example, readings of 10, 0 and 19045 give "Windows 10.0.19045".
    if (!major || !minor || !build || platform != platformWin32Nt) return facts;
    facts.platform = "win";
    facts.osVersion = "Windows " + std::to_string(*major) + "." + std::to_string(*minor) + "." + std::to_string(*build);
    return facts;
}

CrashFacts readCrashFacts(const MinidumpSource& dump) {
    CrashFacts facts;
    if (auto stream = findMinidumpStream(dump, ExceptionStream)) {
        auto code = dump.readU32(std::uint64_t{*stream} + exceptionCodeOffset);
        auto address = dump.readU64(std::uint64_t{*stream} + exceptionAddressOffset);
        // Both fields must be read. Otherwise hasException stays false and the code and address
        // stay 0.
        if (code && address) {
            facts.hasException = true;
            facts.exceptionCode = *code;
            facts.exceptionAddress = *address;
            facts.faultingModule = findModuleHolding(dump, *address);
        }
    }
    return facts;
}

} // namespace crashreporter
