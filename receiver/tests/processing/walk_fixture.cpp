/*
 * Builds a one-thread minidump for the walker's tests. The shared builder writes the modules and
 * the stack, and a CPU context is laid out in the builder's tail. The finished bytes are then
 * patched so the exception record names an access violation at rip, points at that context, and
 * gives the thread's stack its start address.
 */
#include "receiver/tests/processing/walk_fixture.h"

namespace crashreporter::testing {

std::vector<std::byte> WalkDump::build() const {
    MinidumpBuilder builder;
    builder.modules = modules;
    builder.processorArchitecture = processorArchitecture;
    builder.threads.resize(1);
    builder.threads[0].id = 1;
    builder.threads[0].stack.resize(stackSize);
    // Only words that lie fully inside the stack are written. With the defaults 0x10000 and 0x400,
    // a word at 0x103F8 fits, but one at 0x103FC is dropped.
    for (const auto& [address, value] : stackWords)
        if (address >= stackStart && address - stackStart + 8 <= stackSize)
            putU64(builder.threads[0].stack, address - stackStart, value);
    // CONTEXT_AMD64 (0x4D0 bytes) or CONTEXT (x86, 0x2CC bytes) in the tail.
    const bool x86 = processorArchitecture == 0;
    // Architecture 0 is x86. Its CONTEXT gets only registers[5] (the frame pointer in RAX..R15
    // order), rip and registers[4] (the stack pointer), each cut to 32 bits.
    builder.tail.resize(x86 ? 0x2CC : 0x4D0);
    if (x86) {
        putU32(builder.tail, 0xB4, static_cast<std::uint32_t>(registers[5]));
        putU32(builder.tail, 0xB8, static_cast<std::uint32_t>(rip));
        putU32(builder.tail, 0xC4, static_cast<std::uint32_t>(registers[4]));
    } else {
        putU32(builder.tail, 0x30, 0x10000B); // CONTEXT_AMD64 | CONTROL | INTEGER | FLOATING_POINT
        // RAX..R15 are stored in order from offset 0x78, eight bytes each, so RSP (registers[4])
        // lands at 0x98.
        for (std::size_t r = 0; r < 16; ++r) putU64(builder.tail, 0x78 + 8 * r, registers[r]);
        putU64(builder.tail, 0xF8, rip);
    }
    auto bytes = builder.build();
    putU32(bytes, builder.exceptionRva + 8, 0xC0000005);   // EXCEPTION_ACCESS_VIOLATION
    putU64(bytes, builder.exceptionRva + 32, rip);          // ExceptionAddress
    // Offsets 160 and 164 hold the context's size and offset, so the walker finds the tail's
    // context through the exception stream.
    putU32(bytes, builder.exceptionRva + 160, static_cast<std::uint32_t>(builder.tail.size()));
    putU32(bytes, builder.exceptionRva + 164, builder.tailRva);
    putU64(bytes, builder.threadListRva + 4 + 24, stackStart); // Stack.StartOfMemoryRange
    return bytes;
}

} // namespace crashreporter::testing
