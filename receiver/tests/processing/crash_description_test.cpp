/*
 * Checks that crash descriptions come out as plain sentences. describeException is fed exception
 * records built by hand, and processCrash is run on stored dumps. For C++ exceptions, FakeMemory
 * serves reads from a few byte runs, and runtimeErrorThrow lays out the chain that
 * cxxExceptionTypeName follows from the throw information to a decorated type name;
 * undecorateTypeName then makes that name readable. Further tests cover ModuleImageMemory, which
 * serves reads from a stored module file placed at its module's base, and the lookup tables for
 * exception and fast fail codes.
 */
#include "receiver/processing/crash_description.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "dumps/minidump_source.h"
#include "receiver/processing/crash_processor.h"
#include "receiver/processing/exception_codes.h"
#include "receiver/processing/module_image_memory.h"
#include "receiver/tests/processing/pe_builder.h"
#include "tests/support/test_paths.h"

namespace crashreporter {
namespace {

// Process memory as a few byte runs at addresses, for the C++ throw information.
struct FakeMemory {
    // Runs are keyed by start address. A read is served only when it fits wholly inside one run,
    // never across two neighbouring runs.
    std::map<std::uint64_t, std::vector<std::byte>> runs;

    // Stores the value little-endian, lowest byte first. A second put at the same address replaces
    // the whole run.
    void put32(std::uint64_t address, std::uint32_t value) {
        std::vector<std::byte> bytes(4);
        for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::byte>(value >> (8 * i));
        runs[address] = bytes;
    }
    // The vector is one byte longer than the text and starts zeroed, so the run always ends in a
    // NUL.
    void putText(std::uint64_t address, const std::string& text) {
        std::vector<std::byte> bytes(text.size() + 1);
        std::memcpy(bytes.data(), text.data(), text.size());
        runs[address] = bytes;
    }
    // Searches the runs in address order for one that holds the whole read; a miss gives false.
    // The lambda captures this, so the FakeMemory must outlive every reader taken from it.
    ProcessMemoryReader reader() const {
        return [this](std::uint64_t address, std::span<std::byte> output) {
            for (const auto& [start, bytes] : runs)
                if (address >= start && address - start + output.size() <= bytes.size()) {
                    std::memcpy(output.data(), bytes.data() + (address - start), output.size());
                    return true;
                }
            return false;
        };
    }
};

// An x64 throw of std::runtime_error from a module at `base`: ThrowInfo ->
// CatchableTypeArray -> CatchableType -> TypeDescriptor, all RVAs to the base.
FakeMemory runtimeErrorThrow(std::uint64_t base, std::uint64_t throwInfo) {
    // With base 0x7ff600000000 the chain runs like this: throw information at +12 gives 0x3000.
    // The first array entry at 0x7ff600003004 gives 0x3100. The CatchableType's field at
    // 0x7ff600003104 gives 0x4000. The name sits 0x10 further on, at 0x7ff600004010.
    FakeMemory memory;
    memory.put32(throwInfo + 12, 0x3000);     // pCatchableTypeArray
    memory.put32(base + 0x3000, 2);           // nCatchableTypes
    memory.put32(base + 0x3004, 0x3100);      // arrayOfCatchableTypes[0]
    memory.put32(base + 0x3104, 0x4000);      // CatchableType.pType
    memory.putText(base + 0x4010, ".?AVruntime_error@std@@"); // after pVFTable and spare
    return memory;
}

// One row of the table test: a label printed on failure, the exception code, its parameters and
// the sentence expected.
struct DescriptionCase {
    const char* what;
    std::uint32_t code;
    std::vector<std::uint64_t> parameters;
    const char* expected;
};

TEST(CrashDescription, SaysEachKindOfCrashInWords) {
    const std::vector<DumpModule> modules{{0x7ff600000000, 0x100000, 0, "C:\\Plugins\\Reverb.dll", {}}};
    // For access violations, parameter 0 picks the verb (0 reading, 1 writing, 8 executing) and
    // parameter 1 is the address. 0x18 still counts as a null pointer, while 0x4e3c9 does not. An
    // execute address outside the one module at 0x7ff600000000, size 0x100000, gets the jump
    // remark, and one inside it does not. For fast fails, parameter 0 is the fast fail code,
    // looked up by name.
    const DescriptionCase cases[] = {
        {"null read", 0xC0000005, {0, 0}, "Access violation reading address 0x0: a null pointer"},
        {"null write at a small offset", 0xC0000005, {1, 0x18}, "Access violation writing address 0x18: a null pointer"},
        {"read far from null", 0xC0000005, {0, 0x4e3c9}, "Access violation reading address 0x4e3c9"},
        {"non-canonical", 0xC0000005, {0, 0x8000000000001000}, "Access violation reading address 0x8000000000001000: a non-canonical address"},
        {"general protection", 0xC0000005, {1, ~0ull},
         "Access violation writing a non-canonical address (the processor does not say which; Windows reports 0xffffffffffffffff)"},
        {"jump outside modules", 0xC0000005, {8, 0x12345678}, "Access violation executing address 0x12345678: the program jumped to an address outside every module"},
        {"execute inside a module", 0xC0000005, {8, 0x7ff600001000}, "Access violation executing address 0x7ff600001000"},
        {"no parameters", 0xC0000005, {}, "Access violation at 0x7ff600001234"},
        {"in-page error", 0xC0000006, {0, 0x7ff600002000, 0xC000009C}, "In-page error reading address 0x7ff600002000 (status 0xC000009C)"},
        {"stack overflow", 0xC00000FD, {1, 0x1000}, "Stack overflow: the thread used up its stack"},
        {"heap corruption", 0xC0000374, {}, "Heap corruption: the heap manager found its own records damaged"},
        {"fast fail, stack cookie", 0xC0000409, {2}, "Fast fail (FAST_FAIL_STACK_COOKIE_CHECK_FAILURE): a stack buffer overrun (the /GS cookie was overwritten)"},
        {"fast fail, abort", 0xC0000409, {7}, "Fast fail (FAST_FAIL_FATAL_APP_EXIT): the C runtime's abort()"},
        {"fast fail, unknown code", 0xC0000409, {1000}, "Fast fail with code 1000"},
        {"abort's status", 0x40000015, {}, "The program ended itself: abort() or a fatal application exit"},
        {"divide by zero", 0xC0000094, {}, "Integer division by zero"},
        {"illegal instruction", 0xC000001D, {}, "Illegal instruction: the processor could not run the code at the address"},
        {"privileged instruction", 0xC0000096, {}, "Privileged instruction: the code ran an instruction only the kernel may run"},
        {"C++ exception without memory", 0xE06D7363, {0x19930520, 0x1000, 0x7ff600005000, 0x7ff600000000},
         "Unhandled C++ exception (its type is not in the dump)"},
        {"other known code", 0x80000003, {}, "A breakpoint instruction ran (int 3, __debugbreak or DebugBreak)"},
        {"unknown code", 0xDEADBEEF, {}, "Exception 0xDEADBEEF"},
    };
    // Every record faults at 0x7ff600001234, inside the one module; the no-parameter case falls
    // back to that address. No memory reader is given, so the C++ case can only say its type is
    // missing.
    for (const DescriptionCase& c : cases) {
        ExceptionRecordFacts record{c.code, 0x7ff600001234, c.parameters};
        EXPECT_EQ(describeException(record, modules, {}), c.expected) << c.what;
    }
}

TEST(CrashDescription, NamesTheCxxExceptionTypeFromTheThrowInformationInMemory) {
    const std::uint64_t base = 0x7ff600000000;
    // The throw information sits at base + 0x5000, the address the record's third parameter gives.
    // The fourth parameter is the base that every RVA in the chain is added to.
    FakeMemory memory = runtimeErrorThrow(base, base + 0x5000);
    ExceptionRecordFacts record{exceptionCxx, base + 0x1234, {0x19930520, 0x1000, base + 0x5000, base}};
    EXPECT_EQ(describeException(record, {}, memory.reader()), "Unhandled C++ exception of type std::runtime_error");

    // A magic number that is not _CxxThrowException's, or a chain that leaves the saved memory: no type.
    record.parameters[0] = 0x12345678;
    EXPECT_EQ(cxxExceptionTypeName(record, memory.reader()), std::nullopt);
    record.parameters[0] = 0x19930520;
    // Removing the run at base + 0x3104 breaks the link from the CatchableType to its
    // TypeDescriptor, so the walk stops there.
    memory.runs.erase(base + 0x3104);
    EXPECT_EQ(cxxExceptionTypeName(record, memory.reader()), std::nullopt);
    // A name without its NUL within the cap is not taken.
    memory = runtimeErrorThrow(base, base + 0x5000);
    // The name is maxCxxTypeNameBytes + 14 bytes long. Removing the last byte drops the NUL that
    // putText added, so no terminator is found.
    memory.putText(base + 0x4010, ".?AV" + std::string(maxCxxTypeNameBytes + 10, 'x'));
    memory.runs[base + 0x4010].pop_back();
    EXPECT_EQ(cxxExceptionTypeName(record, memory.reader()), std::nullopt);
}

TEST(CrashDescription, ReadsWhatTheDumpLacksFromTheStoredImage) {
    const std::uint64_t base = 0x7ff600000000;
    // image starts with the whole chain. The name run is then moved into names, so neither reader
    // alone holds everything.
    FakeMemory image = runtimeErrorThrow(base, base + 0x5000);
    ExceptionRecordFacts record{exceptionCxx, base + 0x1234, {0x19930520, 0x1000, base + 0x5000, base}};
    // The chain from the image's read-only sections, the name from its data as the file holds it.
    FakeMemory names;
    names.runs[base + 0x4010] = image.runs[base + 0x4010];
    image.runs.erase(base + 0x4010);
    EXPECT_EQ(describeException(record, {}, image.reader(), names.reader()),
              "Unhandled C++ exception of type std::runtime_error");
    // Without the second reader the name at base + 0x4010 cannot be read, so the description falls
    // back to saying the type is missing.
    EXPECT_EQ(describeException(record, {}, image.reader()), "Unhandled C++ exception (its type is not in the dump)");
    // The chain itself is never taken from writable data.
    EXPECT_EQ(cxxExceptionTypeName(record, names.reader(), runtimeErrorThrow(base, base + 0x5000).reader()), std::nullopt);
}

TEST(ModuleImageMemory, ReadsTheMatchingBuildsSectionsAtTheModulesBase) {
    testing::PeBuilder builder;
    builder.putCode(0, {0x48, 0x89, 0x5c, 0x24, 0x08, 0xc3});
    const std::vector<std::byte> file = builder.build();
    DumpModule module;
    module.base = 0x7ff600000000;
    module.size = builder.sizeOfImage;
    module.timeDateStamp = builder.timeDateStamp;
    DumpModule otherBuild = module;
    otherBuild.base = 0x7ff700000000;
    // One past the builder's timestamp, so the loader's file is not this module's build and must
    // not be read from.
    otherBuild.timeDateStamp = builder.timeDateStamp + 1;
    const std::vector<DumpModule> modules = {module, otherBuild};
    ModuleImageMemory memory(modules, [&](const DumpModule&) { return std::optional<std::span<const std::byte>>(file); });
    std::array<std::byte, 4> bytes{};
    // putCode placed six bytes at the start of the text section. Reading four bytes from one past
    // that start gives the second to fifth.
    ASSERT_TRUE(memory.read(module.base + testing::PeBuilder::textRva + 1, bytes, ModuleImageMemory::Sections::ReadOnly));
    EXPECT_EQ(bytes, (std::array<std::byte, 4>{std::byte{0x89}, std::byte{0x5c}, std::byte{0x24}, std::byte{0x08}}));
    // Across the image's end, outside every module, or another build's: nothing.
    EXPECT_FALSE(memory.read(module.base + module.size - 2, bytes, ModuleImageMemory::Sections::All));
    EXPECT_FALSE(memory.read(0x1000, bytes, ModuleImageMemory::Sections::All));
    // Here address plus length wraps past zero, and the read is still refused.
    EXPECT_FALSE(memory.read(~std::uint64_t{0} - 1, bytes, ModuleImageMemory::Sections::All));
    EXPECT_FALSE(memory.read(otherBuild.base + testing::PeBuilder::textRva, bytes, ModuleImageMemory::Sections::All));
}

TEST(CrashDescription, UndecoratesSimpleTypeNamesAndKeepsTheOthers) {
    // Class (.?AV) and struct (.?AU) names have their scopes written innermost first between @
    // signs. These are joined outermost first with ::, so ParseError@Presets@Reverb becomes
    // Reverb::Presets::ParseError. A template (?$), a name without the prefix and an empty name
    // come back unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {".?AVruntime_error@std@@", "std::runtime_error"},
        {".?AUPresetError@@", "PresetError"},
        {".?AVParseError@Presets@Reverb@@", "Reverb::Presets::ParseError"},
        {".?AV?$basic_string@DU?$char_traits@D@std@@@std@@", ".?AV?$basic_string@DU?$char_traits@D@std@@@std@@"},
        {"int", "int"},
        {".?AV@@", ".?AV@@"},
    };
    for (const auto& [decorated, expected] : cases) EXPECT_EQ(undecorateTypeName(decorated), expected) << decorated;
}

TEST(CrashDescription, TheTestDataDumpsInWords) {
    // Each stored dump goes through the whole processCrash path with no symbol sources. The Linux
    // and macOS dumps give an empty description.
    const std::pair<const char*, const char*> cases[] = {
        {"null_read_av.dmp", "Access violation reading address 0x0: a null pointer"},
        {"minidump2.dmp", "Access violation writing address 0x45: a null pointer"},
        {"sentry-desktop-crash-reporter_minidump.dmp", "Access violation writing address 0x20: a null pointer"},
        {"read_av_non_null.dmp", "Access violation reading address 0x4e3c9"},
        {"write_av_non_canonical.dmp",
         "Access violation reading a non-canonical address (the processor does not say which; Windows reports 0xffffffffffffffff)"},
        {"tiny-exe-fastfail.dmp", "Fast fail (FAST_FAIL_FATAL_APP_EXIT): the C runtime's abort()"},
        {"invalid-parameter.dmp", "An invalid parameter was passed to a system function"},
        {"linux-mini.dmp", ""}, // a signal number, not a Windows code: not described
        {"crash_macos.dmp", ""},
    };
    for (const auto& [file, expected] : cases) {
        FileMinidumpSource source;
        ASSERT_EQ(source.open(testing::testDataPath(std::string("minidumps/") + file)), ReadStatus::Read) << file;
        EXPECT_EQ(processCrash(source, {}).exceptionDescription, expected) << file;
    }
}

TEST(ExceptionCodes, OneTableForExceptionAndFastFailCodes) {
    // Exception codes and fast fail codes are looked up by separate functions. A value with no
    // entry gives nullptr, as 0x12345678 and fast fail 15 do here.
    ASSERT_NE(findExceptionCode(0xC0000005), nullptr);
    EXPECT_EQ(findExceptionCode(0xC0000005)->name, "EXCEPTION_ACCESS_VIOLATION");
    EXPECT_EQ(findExceptionCode(0x40000015)->name, "STATUS_FATAL_APP_EXIT");
    EXPECT_EQ(findExceptionCode(0xC0000374)->name, "STATUS_HEAP_CORRUPTION");
    EXPECT_EQ(findExceptionCode(0x12345678), nullptr);
    EXPECT_EQ(findFastFailCode(10)->name, "FAST_FAIL_GUARD_ICALL_CHECK_FAILURE");
    EXPECT_EQ(findFastFailCode(15), nullptr);
}

} // namespace
} // namespace crashreporter
