// Builds minidump files field by field for the tests: header, directory, module
// list with names and versions, system information, exception and thread list
// with stack bytes. Every layout choice can be bent to make a damaged file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace crashreporter::testing {

struct BuiltModule {
    std::uint64_t base = 0x10000000;
    std::uint32_t size = 0x10000;
    std::u16string name = u"C:\\Plugins\\Reverb.dll";
    std::uint32_t versionMS = 0x00010004; // 1.4
    std::uint32_t versionLS = 0x00020000; // .2.0
};

struct BuiltThread {
    std::uint32_t id = 1;
    std::vector<std::byte> stack;
};

class MinidumpBuilder {
public:
    std::vector<BuiltModule> modules{BuiltModule{}};
    std::vector<BuiltThread> threads;
    bool withModuleList = true;
    bool withSystemInfo = true;
    std::uint16_t processorArchitecture = 9; // AMD64
    bool withException = true;
    std::uint32_t exceptionThreadId = 1;
    bool withThreadList = true;
    // Raw bytes after everything else, for names that records point into.
    std::vector<std::byte> tail;
    // Module index -> offset into `tail`: that record's ModuleNameRva points there and
    // its own name is not written. For records that share or overlap names.
    std::map<std::size_t, std::uint32_t> nameInTail;

    // Appends a stack word of `width` bytes (little-endian) to thread `index`.
    MinidumpBuilder& pushStackWord(std::size_t index, std::uint64_t word, unsigned width = 8);

    // The file: header, directory, then the streams in the order module list,
    // system information, exception, thread list, then names, stacks and the tail.
    std::vector<std::byte> build() const;

    // Offsets of interesting places in the last built file, for making damage.
    mutable std::uint32_t moduleListRva = 0;
    mutable std::uint32_t threadListRva = 0;
    mutable std::uint32_t exceptionRva = 0;
    mutable std::uint32_t systemInfoRva = 0;
    mutable std::vector<std::uint32_t> moduleNameRvas;
    mutable std::vector<std::uint32_t> stackRvas;
    mutable std::uint32_t tailRva = 0;
};

void putU16(std::vector<std::byte>& bytes, std::size_t offset, std::uint16_t value);
void putU32(std::vector<std::byte>& bytes, std::size_t offset, std::uint32_t value);
void putU64(std::vector<std::byte>& bytes, std::size_t offset, std::uint64_t value);

} // namespace crashreporter::testing
