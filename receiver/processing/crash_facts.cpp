#include "receiver/processing/crash_facts.h"

namespace crashreporter {
namespace {

constexpr std::uint64_t headerVersion = 4;             // MINIDUMP_HEADER.Version
constexpr std::uint64_t headerStreamCount = 8;         // MINIDUMP_HEADER.NumberOfStreams
constexpr std::uint64_t headerDirectoryRva = 12;       // MINIDUMP_HEADER.StreamDirectoryRva
constexpr std::uint64_t exceptionCodeOffset = 8;       // MINIDUMP_EXCEPTION_STREAM.ExceptionRecord.ExceptionCode
constexpr std::uint64_t exceptionAddressOffset = 24;   // ...ExceptionRecord.ExceptionAddress

} // namespace

bool isMinidump(const MinidumpSource& dump) {
    auto signature = dump.readU32(0);
    auto version = dump.readU32(headerVersion);
    auto streamCount = dump.readU32(headerStreamCount);
    auto directory = dump.readU32(headerDirectoryRva);
    if (!signature || !version || !streamCount || !directory) return false;
    if (*signature != minidumpSignature || (*version & 0xFFFF) != minidumpVersion) return false;
    return dump.fits(*directory, minidumpDirectoryEntrySize * *streamCount);
}

std::string moduleFileName(std::string_view modulePath) {
    // Windows paths separate with '\\' (and may hold '/' in a name); others with '/'.
    auto separator = modulePath.find('\\') != std::string_view::npos ? modulePath.rfind('\\') : modulePath.rfind('/');
    return std::string(separator == std::string_view::npos ? modulePath : modulePath.substr(separator + 1));
}

std::optional<MinidumpModule> moduleHolding(const std::vector<MinidumpModule>& modules, std::uint64_t address) {
    for (const MinidumpModule& module : modules) {
        if (address >= module.base && address - module.base < module.size) return module;
    }
    return std::nullopt;
}

CrashFacts readCrashFacts(const MinidumpSource& dump) {
    CrashFacts facts;
    if (auto modules = listMinidumpModules(dump)) facts.modules = std::move(*modules);
    if (auto stream = findMinidumpStream(dump, ExceptionStream)) {
        auto code = dump.readU32(std::uint64_t{*stream} + exceptionCodeOffset);
        auto address = dump.readU64(std::uint64_t{*stream} + exceptionAddressOffset);
        if (code && address) {
            facts.hasException = true;
            facts.exceptionCode = *code;
            facts.exceptionAddress = *address;
            facts.faultingModule = moduleHolding(facts.modules, *address);
        }
    }
    return facts;
}

} // namespace crashreporter
