#include "receiver/processing/stack_walker.h"

#include <gtest/gtest.h>

#include "receiver/tests/processing/pe_builder.h"
#include "receiver/tests/processing/walk_fixture.h"
#include "tests/support/test_paths.h"
#include "platform/file_system.h"

namespace crashreporter {
namespace {

using testing::BuiltUnwindInfo;
using testing::operandSlot;
using testing::PeBuilder;
using testing::unwindSlot;
using testing::WalkDump;

constexpr std::uint64_t base = 0x180000000;
constexpr std::uint64_t stackStart = 0x10000;
constexpr std::uint64_t S = stackStart;
// A return address right after `call rel32` at 0x1800, in no function: a leaf's caller.
constexpr std::uint64_t callSite = base + 0x1805;

BuiltUnwindInfo unwind(std::uint8_t prologSize, std::vector<std::uint16_t> slots, std::uint8_t frameRegister = 0,
                       std::uint8_t frameOffset = 0) {
    BuiltUnwindInfo info;
    info.prologSize = prologSize;
    info.slots = std::move(slots);
    info.frameRegister = frameRegister;
    info.frameOffset = frameOffset;
    return info;
}

// The test plug-in's binary: functions with the prologs and epilogues the tests name.
std::vector<std::byte> pluginImage(std::uint32_t sizeOfImage = 0xC000) {
    PeBuilder pe;
    pe.sizeOfImage = sizeOfImage;
    pe.putCode(0x900, {0xCC}); // .text covers 0x1000..0x1900
    // F1: push rbp; push rbx; sub rsp, 0x28
    pe.addFunction(0x1000, 0x1100, pe.addUnwindInfo(unwind(6, {unwindSlot(6, 2, 4), unwindSlot(2, 0, 3), unwindSlot(1, 0, 5)})));
    // F2: sub rsp, 0x100 (16-bit ALLOC_LARGE); mov [rsp+0x18], rsi
    pe.addFunction(0x1100, 0x1200, pe.addUnwindInfo(unwind(9, {unwindSlot(9, 4, 6), operandSlot(3), unwindSlot(7, 1, 0), operandSlot(0x20)})));
    // F3: push rbp; sub rsp, 0x40; lea rbp, [rsp+0x20]
    pe.addFunction(0x1200, 0x1300, pe.addUnwindInfo(unwind(10, {unwindSlot(10, 3, 0), unwindSlot(5, 2, 7), unwindSlot(1, 0, 5)}, 5, 2)));
    // F4: push r12; sub rsp, 0x18, and a part of it elsewhere whose unwind data is chained to it.
    const std::uint32_t f4 = pe.addUnwindInfo(unwind(6, {unwindSlot(6, 2, 2), unwindSlot(2, 0, 12)}));
    pe.addFunction(0x1300, 0x1340, f4);
    BuiltUnwindInfo part;
    part.flags = 0x4;
    part.chained = {{0x1300, 0x1340, f4}};
    pe.addFunction(0x1380, 0x13C0, pe.addUnwindInfo(part));
    // E: push rbx; push rsi; sub rsp, 0x20, with epilogues of each kind.
    pe.addFunction(0x1400, 0x1480, pe.addUnwindInfo(unwind(6, {unwindSlot(6, 2, 3), unwindSlot(2, 0, 6), unwindSlot(1, 0, 3)})));
    pe.putCode(0x440, {0x48, 0x83, 0xC4, 0x20, 0x5E, 0x5B, 0xC3});             // add rsp, 0x20; pop rsi; pop rbx; ret
    pe.putCode(0x450, {0x48, 0x83, 0xC4, 0x20, 0x90});                         // add rsp, 0x20; nop: not an epilogue
    pe.putCode(0x460, {0x48, 0x83, 0xC4, 0x20, 0x5E, 0xEB, 0x02, 0xCC, 0xCC, 0x5B, 0xC3}); // ... jmp +2 ...
    pe.putCode(0x470, {0x48, 0x83, 0xC4, 0x20, 0x5E, 0x5B, 0x48, 0xFF, 0x25, 0, 0, 0, 0}); // ... rex.w jmp [rip]: tail call
    // G: push rbp; sub rsp, 0x20; lea rbp, [rsp+0x10]; its epilogue: lea rsp, [rbp+0x10]; pop rbp; ret
    pe.addFunction(0x1500, 0x1540, pe.addUnwindInfo(unwind(8, {unwindSlot(8, 3, 0), unwindSlot(5, 2, 3), unwindSlot(1, 0, 5)}, 5, 1)));
    pe.putCode(0x520, {0x48, 0x8D, 0x65, 0x10, 0x5D, 0xC3});
    // M: a machine frame under 0x28 bytes; M2: a machine frame with an error code.
    pe.addFunction(0x1600, 0x1640, pe.addUnwindInfo(unwind(0, {unwindSlot(0, 2, 4), unwindSlot(0, 10, 0)})));
    pe.addFunction(0x1640, 0x1680, pe.addUnwindInfo(unwind(0, {unwindSlot(0, 10, 1)})));
    // Huge: sub rsp, 0x100000 (32-bit ALLOC_LARGE): its caller's RSP leaves the stack.
    pe.addFunction(0x1680, 0x16C0, pe.addUnwindInfo(unwind(0, {unwindSlot(0, 1, 1), operandSlot(0), operandSlot(0x10)})));
    // Bad: its UNWIND_INFO lies outside the file.
    pe.addFunction(0x1700, 0x1740, 0x7FFF0000);
    // Call sites for the scan: call rel32, call rax, call [rip+disp32].
    pe.putCode(0x800, {0xE8, 0, 0, 0, 0});
    pe.putCode(0x820, {0xFF, 0xD0});
    pe.putCode(0x840, {0xFF, 0x15, 0, 0, 0, 0});
    return pe.build();
}

WalkDump pluginDump() {
    WalkDump dump;
    dump.modules = {testing::BuiltModule{base, 0xC000, u"C:\\Plugins\\Reverb.dll"}};
    dump.stackStart = stackStart;
    return dump;
}

StackWalk walk(const WalkDump& dump, const std::vector<std::byte>* image, const WalkLimits& limits = {}) {
    auto bytes = dump.build();
    SpanMinidumpSource source(bytes);
    ModuleImageLookup lookup = [&](const DumpModule& module) -> std::optional<std::span<const std::byte>> {
        if (image && module.fileName() == "Reverb.dll") return std::span<const std::byte>(*image);
        return std::nullopt;
    };
    return walkCrashingThread(source, lookup, limits);
}

// Four nested functions: saved registers, a large frame, a frame register set
// past an alloca (its value restored from an outer frame's push), a chained part.
WalkDump nestedDump() {
    WalkDump dump = pluginDump();
    dump.rip = base + 0x1050;
    dump.registers[4] = S;
    dump.word(S + 0x28, 0xB0B0)                 // F1's saved rbx
        .word(S + 0x30, S + 0x1C8)              // F1's saved rbp: F3's frame register
        .word(S + 0x38, base + 0x1110)          // into F2
        .word(S + 0x58, 0x5151)                 // F2's saved rsi
        .word(S + 0x140, base + 0x1220)         // into F3
        .word(S + 0x1E8, 0)                     // F3's saved rbp
        .word(S + 0x1F0, base + 0x13A0)         // into F4's chained part
        .word(S + 0x210, 0x1212)                // F4's saved r12
        .word(S + 0x218, 0);                    // the thread's first frame
    return dump;
}

TEST(StackWalker, UnwindsNestedFramesWithTheirOwnUnwindData) {
    auto image = pluginImage();
    StackWalk result = walk(nestedDump(), &image);
    struct Expected {
        std::uint64_t instruction;
        std::uint64_t stackPointer;
        FrameTrust trust;
        std::uint64_t moduleOffset;
    };
    const Expected expected[] = {
        {base + 0x1050, S, FrameTrust::Context, 0x1050},
        {base + 0x1110, S + 0x40, FrameTrust::Cfi, 0x110F},
        {base + 0x1220, S + 0x148, FrameTrust::Cfi, 0x121F},
        {base + 0x13A0, S + 0x1F8, FrameTrust::Cfi, 0x139F},
    };
    ASSERT_EQ(result.frames.size(), std::size(expected)) << result.endReason;
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const StackFrame& frame = result.frames[i];
        EXPECT_EQ(frame.instructionAddress, expected[i].instruction) << i;
        EXPECT_EQ(frame.lookupAddress, i == 0 ? frame.instructionAddress : frame.instructionAddress - 1) << i;
        EXPECT_EQ(frame.stackPointer, expected[i].stackPointer) << i;
        EXPECT_EQ(frame.trust, expected[i].trust) << i;
        EXPECT_EQ(frame.moduleIndex, std::optional<std::size_t>(0)) << i;
        EXPECT_EQ(frame.moduleOffset, expected[i].moduleOffset) << i;
    }
    EXPECT_EQ(result.end, WalkEnd::EndOfStack);
}

TEST(StackWalker, WithoutTheBinaryScansForTheSameReturnAddresses) {
    StackWalk result = walk(nestedDump(), nullptr);
    ASSERT_EQ(result.frames.size(), 4u) << result.endReason;
    const std::uint64_t stackPointers[] = {S, S + 0x40, S + 0x148, S + 0x1F8};
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(result.frames[i].trust, FrameTrust::Scan);
        EXPECT_EQ(result.frames[i].stackPointer, stackPointers[i]);
    }
    EXPECT_EQ(result.end, WalkEnd::NoCallerFound);
}

// Where the instruction pointer is in an epilogue or a prolog, and machine frames.
TEST(StackWalker, UnwindsFromPrologsEpiloguesAndMachineFrames) {
    struct Case {
        const char* what;
        std::uint32_t rip;
        std::uint64_t rsp;
        std::uint64_t rbp;
        std::map<std::uint64_t, std::uint64_t> words;
        std::uint64_t callerStackPointer;
    };
    // E's frame from S: locals to S+0x20, saved rsi, saved rbx, the return address at S+0x30.
    const std::map<std::uint64_t, std::uint64_t> frameOfE{{S + 0x20, 0x5151}, {S + 0x28, 0xB0B0}, {S + 0x30, callSite}};
    const Case cases[] = {
        {"at the epilogue's add rsp", 0x1440, S, 0, frameOfE, S + 0x38},
        {"at its pop rsi", 0x1444, S + 0x20, 0, frameOfE, S + 0x38},
        {"at its pop rbx", 0x1445, S + 0x28, 0, frameOfE, S + 0x38},
        {"at its ret", 0x1446, S + 0x30, 0, frameOfE, S + 0x38},
        {"add rsp in the body: not an epilogue", 0x1450, S, 0, frameOfE, S + 0x38},
        {"epilogue with a jmp inside the function", 0x1460, S, 0, frameOfE, S + 0x38},
        {"epilogue ending in a tail call", 0x1470, S, 0, frameOfE, S + 0x38},
        {"in the prolog after push rbx", 0x1401, S + 0x28, 0, frameOfE, S + 0x38},
        {"in the prolog after push rsi", 0x1402, S + 0x20, 0, frameOfE, S + 0x38},
        {"lea rsp, [rbp+0x10] epilogue", 0x1520, S, S + 0x10, {{S + 0x20, 0}, {S + 0x28, callSite}}, S + 0x30},
        {"G's body, through its frame register", 0x1530, S, S + 0x10, {{S + 0x20, 0}, {S + 0x28, callSite}}, S + 0x30},
        {"machine frame", 0x1610, S, 0, {{S + 0x28, callSite}, {S + 0x40, S + 0x100}}, S + 0x100},
        {"machine frame with an error code", 0x1650, S, 0, {{S + 0x8, callSite}, {S + 0x20, S + 0x80}}, S + 0x80},
    };
    auto image = pluginImage();
    for (const Case& c : cases) {
        WalkDump dump = pluginDump();
        dump.rip = base + c.rip;
        dump.registers[4] = c.rsp;
        dump.registers[5] = c.rbp;
        dump.stackWords = c.words;
        StackWalk result = walk(dump, &image);
        ASSERT_GE(result.frames.size(), 2u) << c.what << ": " << result.endReason;
        EXPECT_EQ(result.frames[1].instructionAddress, callSite) << c.what;
        EXPECT_EQ(result.frames[1].stackPointer, c.callerStackPointer) << c.what;
        EXPECT_EQ(result.frames[1].trust, FrameTrust::Cfi) << c.what;
    }
}

// Unwind data that would lead astray is refused and the stack is scanned instead.
TEST(StackWalker, HostileUnwindResultsFallBackToTheScan) {
    struct Case {
        const char* what;
        std::uint32_t rip;
        std::map<std::uint64_t, std::uint64_t> words;
        std::uint64_t callerStackPointer;
    };
    const Case cases[] = {
        {"machine frame whose saved RSP loops back", 0x1610, {{S + 0x28, callSite}, {S + 0x40, S}}, S + 0x30},
        {"machine frame whose saved RSP leaves the stack", 0x1610, {{S + 0x28, callSite}, {S + 0x40, S + 0x100000}}, S + 0x30},
        {"allocation past the stack's end", 0x1690, {{S + 0x10, callSite}}, S + 0x18},
        {"unwind data outside the binary", 0x1710, {{S + 0x18, callSite}}, S + 0x20},
        {"non-canonical return address", 0x1610, {{S + 0x28, 0x0000800000000000}, {S + 0x30, callSite}, {S + 0x40, S + 0x80}}, S + 0x38},
    };
    auto image = pluginImage();
    for (const Case& c : cases) {
        WalkDump dump = pluginDump();
        dump.rip = base + c.rip;
        dump.registers[4] = S;
        dump.stackWords = c.words;
        StackWalk result = walk(dump, &image);
        ASSERT_GE(result.frames.size(), 2u) << c.what << ": " << result.endReason;
        EXPECT_EQ(result.frames[1].trust, FrameTrust::Scan) << c.what;
        EXPECT_EQ(result.frames[1].instructionAddress, callSite) << c.what;
        EXPECT_EQ(result.frames[1].stackPointer, c.callerStackPointer) << c.what;
    }
}

TEST(StackWalker, ScanTakesOnlyCallSitesInCodeWhenTheBinaryIsThere) {
    WalkDump dump = pluginDump();
    dump.rip = base + 0x1710; // unwind data outside the binary: scan from the context
    dump.registers[4] = S;
    dump.word(S, base)                 // the module's base: a handle, not a return address
        .word(S + 0x8, base + 0x9004)  // unwind data: not code
        .word(S + 0x10, base + 0x1702) // code, not after a call
        .word(S + 0x18, base + 0x1822) // after call rax
        .word(S + 0x20, base + 0x1846) // after call [rip+disp32]
        .word(S + 0x28, callSite);     // after call rel32
    auto image = pluginImage();
    StackWalk withBinary = walk(dump, &image);
    ASSERT_GE(withBinary.frames.size(), 2u);
    EXPECT_EQ(withBinary.frames[1].instructionAddress, base + 0x1822);
    EXPECT_EQ(withBinary.frames[1].stackPointer, S + 0x20);
    // Frame 1 is in no function: a leaf, whose return address is at its RSP.
    ASSERT_GE(withBinary.frames.size(), 3u);
    EXPECT_EQ(withBinary.frames[2].instructionAddress, base + 0x1846);
    EXPECT_EQ(withBinary.frames[2].trust, FrameTrust::Cfi);

    StackWalk withoutBinary = walk(dump, nullptr);
    ASSERT_GE(withoutBinary.frames.size(), 2u);
    EXPECT_EQ(withoutBinary.frames[1].instructionAddress, base + 0x9004) << "any word inside the image will do";
}

TEST(StackWalker, ScanLooksFourTimesFurtherFromATrustedFrame) {
    for (std::uint64_t words : {39u, 40u, 159u, 160u}) {
        WalkDump dump = pluginDump();
        dump.rip = 0x1234; // in no module
        dump.registers[4] = S;
        dump.stackSize = 0x1000;
        dump.word(S + 8 * words, callSite);
        StackWalk result = walk(dump, nullptr);
        const bool found = words < 160;
        EXPECT_EQ(result.frames.size(), found ? 2u : 1u) << words;
    }
}

TEST(StackWalker, BinaryOfAnotherBuildOrNotAPeIsNotUsed) {
    auto otherBuild = pluginImage(0xD000);
    std::vector<std::byte> garbage(0x3000, std::byte{0x4D});
    auto truncated = pluginImage();
    truncated.resize(0x500);
    for (const auto* image : {&otherBuild, &garbage, &truncated}) {
        StackWalk result = walk(nestedDump(), image);
        ASSERT_EQ(result.frames.size(), 4u) << image->size() << ": " << result.endReason;
        EXPECT_EQ(result.frames[1].trust, FrameTrust::Scan) << image->size();
    }
}

// A stack of 1,537 frames (every word a return address): the top 1,024 and the
// bottom 64 are kept, the middle counted; a walk cut short by maxFramesWalked
// keeps the last 64 it reached.
TEST(StackWalker, KeepsTheTopAndTheBottomOfADeepStack) {
    WalkDump dump = pluginDump();
    dump.rip = base + 0x1050;
    dump.registers[4] = S;
    dump.stackSize = 0x3000;
    for (std::uint64_t at = S; at < S + 0x3000; at += 8) dump.word(at, callSite);
    WalkLimits shortWalk;
    shortWalk.maxFramesWalked = 1200;
    struct Case {
        WalkLimits limits;
        std::uint64_t walked;
        WalkEnd end;
    } cases[] = {{{}, 0x3000 / 8 + 1, WalkEnd::NoCallerFound}, {shortWalk, 1200, WalkEnd::FrameLimit}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.walked);
        StackWalk result = walk(dump, nullptr, c.limits);
        EXPECT_EQ(result.end, c.end) << result.endReason;
        ASSERT_EQ(result.frames.size(), 1024u + 64u);
        EXPECT_EQ(result.leftOutAfter, 1024u);
        EXPECT_EQ(result.framesLeftOut, c.walked - 1024 - 64);
        for (std::size_t i = 1; i < result.frames.size(); ++i)
            ASSERT_GT(result.frames[i].stackPointer, result.frames[i - 1].stackPointer);
        // Frame n of the walk has its stack pointer n words up (each caller pops one return address).
        EXPECT_EQ(result.frames[1023].stackPointer, S + 8 * 1023);
        EXPECT_EQ(result.frames[1024].stackPointer, S + 8 * (1024 + result.framesLeftOut));
        EXPECT_EQ(result.frames.back().stackPointer, S + 8 * (c.walked - 1));
    }
    // Other threads keep their top alone.
    WalkLimits topOnly;
    topOnly.bottomFrames = 0;
    StackWalk result = walk(dump, nullptr, topOnly);
    EXPECT_EQ(result.frames.size(), 1024u);
    EXPECT_EQ(result.end, WalkEnd::FrameLimit);
    EXPECT_EQ(result.framesLeftOut, 0u);
}

TEST(StackWalker, X86DumpsGiveTheContextFrameOnly) {
    WalkDump dump = pluginDump();
    dump.processorArchitecture = 0;
    dump.modules = {testing::BuiltModule{0x10000000, 0x10000, u"C:\\Plugins\\Reverb.dll"}};
    dump.rip = 0x10001234;
    dump.registers[4] = 0x2000;
    StackWalk result = walk(dump, nullptr);
    EXPECT_EQ(result.end, WalkEnd::NotAmd64);
    EXPECT_EQ(result.endReason, "x86 dumps are not walked");
    ASSERT_EQ(result.frames.size(), 1u);
    EXPECT_EQ(result.frames[0].instructionAddress, 0x10001234u);
    EXPECT_EQ(result.frames[0].stackPointer, 0x2000u);
    EXPECT_EQ(result.frames[0].moduleOffset, 0x1234u);
}

TEST(StackWalker, DumpWithoutExceptionOrWithDamageEndsWithAReason) {
    testing::MinidumpBuilder builder;
    builder.withException = false;
    auto bytes = builder.build();
    SpanMinidumpSource source(bytes);
    StackWalk result = walkCrashingThread(source);
    EXPECT_EQ(result.end, WalkEnd::NoCrashingThread);
    EXPECT_EQ(result.endReason, "the dump has no exception record");

    std::vector<std::byte> noise(1000, std::byte{7});
    SpanMinidumpSource noiseSource(noise);
    EXPECT_EQ(walkCrashingThread(noiseSource).endReason, "not a minidump");
}

TEST(CrashedProcess, HundredThousandThreadsAndTenThousandModulesAreCapped) {
    testing::MinidumpBuilder builder;
    builder.modules.assign(maxDumpModules + 5, testing::BuiltModule{});
    builder.threads.resize(maxDumpThreadsScanned + 1);
    for (std::size_t i = 0; i < builder.threads.size(); ++i) builder.threads[i].id = static_cast<std::uint32_t>(i + 2);
    builder.exceptionThreadId = static_cast<std::uint32_t>(maxDumpThreadsScanned + 2); // the last: past the cap
    auto bytes = builder.build();
    SpanMinidumpSource source(bytes);
    CrashedProcess process = readCrashedProcess(source);
    EXPECT_EQ(process.modules.size(), maxDumpModules);
    EXPECT_EQ(process.modulesLeftOut, 5u);
    EXPECT_EQ(process.threadsScanned, maxDumpThreadsScanned);
    EXPECT_EQ(process.threadsLeftOut, 1u);
    StackWalk result = walkCrashingThread(process, source);
    EXPECT_EQ(result.end, WalkEnd::NoCrashingThread);
    EXPECT_FALSE(result.endReason.empty());
}

TEST(CrashedProcess, ReadsModuleIdentityAndCodeView) {
    testing::MinidumpBuilder builder;
    std::vector<std::byte> record(24);
    testing::putU32(record, 0, 0x53445352);
    record[4] = std::byte{0x78};
    testing::putU32(record, 20, 5);
    for (char c : std::string("D:\\out\\Reverb.pdb")) record.push_back(static_cast<std::byte>(c));
    record.push_back(std::byte{0});
    builder.tail = record;
    auto bytes = builder.build();
    const std::size_t module = builder.moduleListRva + 4;
    testing::putU32(bytes, module + 16, 0x61A2B3C4);
    testing::putU32(bytes, module + 76, static_cast<std::uint32_t>(record.size()));
    testing::putU32(bytes, module + 80, builder.tailRva);
    SpanMinidumpSource source(bytes);
    CrashedProcess process = readCrashedProcess(source);
    ASSERT_EQ(process.modules.size(), 1u);
    EXPECT_EQ(process.modules[0].fileName(), "Reverb.dll");
    EXPECT_EQ(process.modules[0].binaryIdentifier(), "61A2B3C410000");
    ASSERT_TRUE(process.modules[0].codeView);
    EXPECT_EQ(process.modules[0].codeView->pdbFileName(), "Reverb.pdb");
    EXPECT_EQ(process.modules[0].codeView->identifier(), "00000078000000000000000000000000" "5");
}

TEST(DumpMemory, ReadsAcrossAdjacentRangesAndNothingOutside) {
    std::vector<std::byte> file(32);
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<std::byte>(i);
    SpanMinidumpSource source(file);
    DumpMemory memory(source, {{0x2008, 8, 16}, {0x2000, 8, 0}, {0x3000, 0x100, 24}});
    EXPECT_EQ(memory.readU64(0x2000), 0x0706050403020100u);
    EXPECT_EQ(memory.readU64(0x2004), 0x1312111007060504u) << "the second range's bytes are at file offset 16";
    EXPECT_FALSE(memory.readU64(0x200C)) << "past the last byte";
    EXPECT_FALSE(memory.readU64(0x1FFC));
    EXPECT_EQ(memory.readU64(0x3000), 0x1F1E1D1C1B1A1918u);
    EXPECT_FALSE(memory.readU64(0x3004)) << "a range whose bytes run past the file's end";
    EXPECT_EQ(memory.readUpTo(0x2006, 100).size(), 2u);
}

// The public dumps of the test data, without any module's binary.
TEST(StackWalker, PublicX64DumpsWalkByScanning) {
    struct Case {
        const char* file;
        std::vector<std::pair<const char*, std::uint64_t>> firstFrames;
    };
    const Case cases[] = {
        {"windows.dmp", {{"electron.exe", 0xe8da4}, {"electron.exe", 0xc5ad8}, {"node.dll", 0x2f4a7b}}},
        {"sentry-desktop-crash-reporter_minidump.dmp", {{"VCRUNTIME140D.dll", 0x20476}, {"sentry_example.exe", 0x17fc}}},
        {"write_av_non_canonical.dmp", {{"crash.exe", 0x1331}, {"crash.exe", 0x121f}}},
        {"tiny-exe-fastfail.dmp", {{"tiny.exe", 0x1af42}}},
        {"invalid-parameter.dmp", {{"CrashTest.exe", 0x7a9a3}}},
    };
    for (const Case& c : cases) {
        FileMinidumpSource source;
        ASSERT_EQ(source.open(testing::testDataPath(std::string("minidumps/") + c.file)), ReadStatus::Read) << c.file;
        CrashedProcess process = readCrashedProcess(source);
        StackWalk result = walkCrashingThread(process, source);
        ASSERT_GE(result.frames.size(), c.firstFrames.size()) << c.file << ": " << result.endReason;
        EXPECT_EQ(result.frames[0].trust, FrameTrust::Context) << c.file;
        for (std::size_t i = 0; i < c.firstFrames.size(); ++i) {
            ASSERT_TRUE(result.frames[i].moduleIndex) << c.file << " #" << i;
            EXPECT_EQ(process.modules[*result.frames[i].moduleIndex].fileName(), c.firstFrames[i].first) << c.file << " #" << i;
            EXPECT_EQ(result.frames[i].moduleOffset, c.firstFrames[i].second) << c.file << " #" << i;
        }
        for (std::size_t i = 1; i < result.frames.size(); ++i) {
            EXPECT_EQ(result.frames[i].trust, FrameTrust::Scan) << c.file;
            EXPECT_GT(result.frames[i].stackPointer, result.frames[i - 1].stackPointer) << c.file;
        }
    }
}

} // namespace
} // namespace crashreporter
