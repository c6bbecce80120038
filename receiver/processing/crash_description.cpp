/*
 * Turns a crash's exception record into one sentence. describeException chooses by code: memory
 * faults go to describeMemoryFault, which names the access kind, the address and what the address
 * was. Fast fails are named from the fast-fail table. C++ exceptions get the thrown type from
 * cxxExceptionTypeName, which follows the ThrowInfo chain through 32-bit reads (readI32) of
 * process memory and undecorates the name it finds. Any other code uses the exception table's
 * words, or its hex value when the table lacks it.
 */
#include "receiver/processing/crash_description.h"

#include <array>
#include <cstdio>

#include "receiver/processing/crash_report.h"
#include "receiver/processing/exception_codes.h"

namespace crashreporter {
namespace {

// EXCEPTION_ACCESS_VIOLATION / EXCEPTION_IN_PAGE_ERROR's first parameter.
constexpr std::uint64_t accessRead = 0;
constexpr std::uint64_t accessWrite = 1;
constexpr std::uint64_t accessExecute = 8; // a data-execution-prevention fault
// What Windows gives as the address of a general-protection fault: the
// processor does not say which address, and most often it is not canonical.
constexpr std::uint64_t unknownFaultAddress = ~std::uint64_t{0};

// The magic numbers _CxxThrowException passes as the first parameter.
constexpr std::array<std::uint64_t, 4> cxxMagicNumbers = {0x19930520, 0x19930521, 0x19930522, 0x01994000};

// On x64 an address is canonical when its top 17 bits are all equal. For example,
// 0x00007FFFFFFFFFFF is canonical and 0x0000800000000000 is not.
bool isCanonical(std::uint64_t address) {
    return address < 0x0000800000000000ull || address >= 0xFFFF800000000000ull;
}

bool inSomeModule(const std::vector<DumpModule>& modules, std::uint64_t address) {
    for (const DumpModule& module : modules)
        if (module.contains(address)) return true;
    return false;
}

std::string hexCode(std::uint32_t code) {
    // "0x%08X" prints 10 characters plus the terminator, so eleven always hold a 32-bit code such
    // as 0xC0000005.
    char text[11];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
    return text;
}

std::string describeMemoryFault(const ExceptionRecordFacts& record, const std::vector<DumpModule>& modules,
                                std::string_view what) {
    std::string text(what);
    // Without the kind and address parameters, only the faulting instruction's address can be
    // given.
    if (record.parameters.size() < 2) return text + " at " + hexAddress(record.address);
    const std::uint64_t kind = record.parameters[0];
    const std::uint64_t address = record.parameters[1];
    // Any kind other than 0, 1 or 8 is worded "accessing".
    const char* verb = kind == accessWrite ? "writing" : kind == accessExecute ? "executing" : kind == accessRead ? "reading" : "accessing";
    // This is checked before the range tests, which would otherwise call the all-ones value just
    // non-canonical.
    if (address == unknownFaultAddress)
        return text + " " + verb + " a non-canonical address (the processor does not say which; Windows reports " +
               hexAddress(address) + ")";
    text += std::string(" ") + verb + " address " + hexAddress(address);
    // The null region is tested first, so a write to 0x10 reads "writing address 0x10: a null
    // pointer". The outside-every-module wording applies only to execution at a canonical address.
    if (address < nullPointerRegion) text += ": a null pointer";
    else if (!isCanonical(address)) text += ": a non-canonical address";
    else if (kind == accessExecute && !inSomeModule(modules, address))
        text += ": the program jumped to an address outside every module";
    // An in-page error's third parameter is the status of the failed paging I/O, shown as eight
    // hex digits.
    if (record.code == exceptionInPageError && record.parameters.size() >= 3)
        text += " (status " + hexCode(static_cast<std::uint32_t>(record.parameters[2])) + ")";
    return text;
}

// Reads a 32-bit field; the ThrowInfo chain holds nothing wider.
std::optional<std::int32_t> readI32(const ProcessMemoryReader& memory, std::uint64_t address) {
    std::array<std::byte, 4> bytes;
    // This fails when no reader was given, as well as when the dump lacks the bytes.
    if (!memory || !memory(address, bytes)) return std::nullopt;
    std::uint32_t value = 0;
    // The bytes are combined last to first, which is little-endian: the bytes 78 56 34 12 give
    // 0x12345678.
    for (std::size_t i = 4; i-- > 0;) value = (value << 8) | std::to_integer<std::uint32_t>(bytes[i]);
    return static_cast<std::int32_t>(value);
}

} // namespace

std::string undecorateTypeName(std::string_view decorated) {
    // ".?AV" class, ".?AU" struct, then scope components innermost first, each ended by '@', and a final '@'.
    std::string_view rest = decorated;
    // Only class and struct descriptors are read. Anything else comes back unchanged.
    if (rest.substr(0, 4) != ".?AV" && rest.substr(0, 4) != ".?AU") return std::string(decorated);
    rest.remove_prefix(4);
    if (rest.size() < 2 || rest.substr(rest.size() - 2) != "@@") return std::string(decorated);
    // This drops one '@' of the closing "@@", so that every component ends in '@'. For example,
    // "runtime_error@std@@" becomes "runtime_error@std@", which splits into runtime_error and std,
    // joined in reverse as "std::runtime_error".
    rest.remove_suffix(1);
    std::vector<std::string_view> components;
    while (!rest.empty()) {
        auto at = rest.find('@');
        std::string_view component = rest.substr(0, at);
        // Templates (?$), back-references (digits) and other encodings are left decorated.
        if (component.empty() || component.find_first_of("?$") != std::string_view::npos ||
            (component.size() == 1 && component[0] >= '0' && component[0] <= '9'))
            return std::string(decorated);
        components.push_back(component);
        rest.remove_prefix(at + 1);
    }
    std::string name;
    for (auto it = components.rbegin(); it != components.rend(); ++it) {
        if (!name.empty()) name += "::";
        name += *it;
    }
    return name;
}

std::optional<std::string> cxxExceptionTypeName(const ExceptionRecordFacts& record, const ProcessMemoryReader& memory,
                                                const ProcessMemoryReader& typeNames) {
    if (record.code != exceptionCxx || record.parameters.size() < 3) return std::nullopt;
    // Any other first parameter is not a throw whose layout this reads.
    if (std::find(cxxMagicNumbers.begin(), cxxMagicNumbers.end(), record.parameters[0]) == cxxMagicNumbers.end())
        return std::nullopt;
    // x64 passes the image base as the fourth parameter, and ThrowInfo's fields
    // are RVAs to it; 32-bit x86 passes three, with absolute 32-bit pointers.
    const bool relative = record.parameters.size() >= 4;
    const std::uint64_t base = relative ? record.parameters[3] : 0;
    const std::uint64_t pointerSize = relative ? 8 : 4;
    // The field is widened as unsigned, so a negative value is not sign-extended. On x86 the base
    // is 0, so the field is the absolute pointer itself.
    auto at = [&](std::int32_t field) { return base + static_cast<std::uint32_t>(field); };
    const std::uint64_t throwInfo = record.parameters[2];
    // The chain runs from ThrowInfo (offset 12) to the CatchableTypeArray (count at 0, first entry
    // at 4), then to the CatchableType (pType at 4), then to the TypeDescriptor. The name there
    // follows two pointers: 16 bytes on x64 and 8 on x86.
    auto catchableTypes = readI32(memory, throwInfo + 12);      // ThrowInfo.pCatchableTypeArray
    if (!catchableTypes) return std::nullopt;
    auto count = readI32(memory, at(*catchableTypes));          // CatchableTypeArray.nCatchableTypes
    auto first = readI32(memory, at(*catchableTypes) + 4);      // .arrayOfCatchableTypes[0]
    if (!count || *count < 1 || !first) return std::nullopt;
    auto type = readI32(memory, at(*first) + 4);                // CatchableType.pType
    if (!type) return std::nullopt;
    const std::uint64_t nameAddress = at(*type) + 2 * pointerSize; // TypeDescriptor: pVFTable, spare, name
    std::string name;
    for (std::size_t i = 0; i < maxCxxTypeNameBytes; ++i) {
        std::array<std::byte, 1> byte;
        // Each byte is tried in `memory` first, then in `typeNames`. A byte that neither holds
        // fails the whole name.
        if (!(memory && memory(nameAddress + i, byte)) && !(typeNames && typeNames(nameAddress + i, byte)))
            return std::nullopt;
        if (byte[0] == std::byte{0}) break;
        name.push_back(static_cast<char>(byte[0]));
    }
    // An empty name, or one that fills the bound with no terminator, counts as unreadable.
    if (name.empty() || name.size() == maxCxxTypeNameBytes) return std::nullopt;
    return undecorateTypeName(name);
}

std::string describeException(const ExceptionRecordFacts& record, const std::vector<DumpModule>& modules,
                              const ProcessMemoryReader& memory, const ProcessMemoryReader& typeNames) {
    const ExceptionCodeEntry* entry = findExceptionCode(record.code);
    switch (record.code) {
    case exceptionAccessViolation:
    case exceptionInPageError:
        // Only the table's words before any ':' are used, and the access details are appended
        // after them.
        return describeMemoryFault(record, modules, entry->words.substr(0, entry->words.find(':')));
    case exceptionStackBufferOverrun: {
        if (record.parameters.empty()) return std::string(entry->words);
        // A fast fail's code is in the first parameter. Codes the table lacks are given in
        // decimal.
        const auto code = static_cast<std::uint32_t>(record.parameters[0]);
        if (const FastFailCodeEntry* fastFail = findFastFailCode(code))
            return "Fast fail (" + std::string(fastFail->name) + "): " + std::string(fastFail->words);
        return "Fast fail with code " + std::to_string(code);
    }
    case exceptionCxx:
        if (auto type = cxxExceptionTypeName(record, memory, typeNames)) return "Unhandled C++ exception of type " + *type;
        return "Unhandled C++ exception (its type is not in the dump)";
    default:
        break;
    }
    if (entry) return std::string(entry->words);
    return "Exception " + hexCode(record.code);
}

} // namespace crashreporter
