// Minidumps of an x86-64 crash for the walker's tests: the shared minidump
// builder's file with the exception record's CONTEXT_AMD64 and the thread's
// stack address filled in, and a stack laid out word by word.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "tests/support/minidump_builder.h"

namespace crashreporter::testing {

struct WalkDump {
    std::vector<BuiltModule> modules;
    std::uint64_t stackStart = 0x10000;
    std::uint64_t stackSize = 0x400;
    std::map<std::uint64_t, std::uint64_t> stackWords; // address -> word; the rest is zero
    std::array<std::uint64_t, 16> registers{};         // RAX..R15; RSP is registers[4]
    std::uint64_t rip = 0;
    std::uint16_t processorArchitecture = 9;

    WalkDump& word(std::uint64_t address, std::uint64_t value) {
        stackWords[address] = value;
        return *this;
    }
    std::vector<std::byte> build() const;
};

} // namespace crashreporter::testing
