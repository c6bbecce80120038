// Walks the stacks of an x86-64 minidump's threads into frames: the crashing
// thread's, and every other thread's (walkAllThreads), each the same way.
//
// The first frame is the exception record's context. For each frame the caller
// is found, in this order, by
//   1. the module's own unwind data (`cfi`), when the caller-supplied lookup has
//      the module's binary: the RUNTIME_FUNCTION holding the instruction, its
//      UNWIND_INFO and chained entries, applied as Windows does (prolog offsets,
//      frame register, machine frames), or, when the instruction pointer sits in
//      an epilogue, by emulating the epilogue's remaining instructions. A function
//      without an entry in a binary that has unwind data is a leaf: its return
//      address is at RSP.
//   2. scanning the stack (`scan`): the first of 40 words (160 from a `context` or
//      `cfi` frame) that points into a loaded module's image, and, when that
//      module's binary is at hand, into an executable section right after a call
//      instruction.
// The frame-pointer way is not tried: on Windows x64 the frame register may point
// anywhere within a frame (UNWIND_INFO's FrameOffset), so without the unwind data
// RBP proves nothing; this is what rust-minidump does on Windows too.
//
// A caller is refused when its instruction pointer is not canonical, when its
// stack pointer does not grow, or when it leaves the thread's saved stack
// memory. The crashing thread keeps its top 1,024 frames and its bottom 64:
// past the top the walk goes on without storing the middle (a stack overflow's
// recursion), so that the frames that started it are kept, and says how many it
// left out. Only the dump's bytes (through the
// bounded MinidumpSource) and the binaries' bytes are read; 32-bit x86 dumps are
// not walked (their one frame is the context).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dumps/minidump_source.h"
#include "receiver/processing/minidump_threads.h"

namespace crashreporter {

// How a frame was found; the text forms are shown to makers.
enum class FrameTrust { Context, Cfi, FramePointer, Scan };
// "context", "cfi", "frame-pointer", "scan".
std::string_view frameTrustText(FrameTrust trust);

struct StackFrame {
    // RIP: the faulting instruction for the first frame, the return address for callers.
    std::uint64_t instructionAddress = 0;
    // What to symbolicate: instructionAddress for the first frame, the return
    // address minus one for callers, so that the call's own line is found.
    std::uint64_t lookupAddress = 0;
    std::uint64_t stackPointer = 0; // RSP in this frame
    FrameTrust trust = FrameTrust::Context;
    std::optional<std::size_t> moduleIndex; // into CrashedProcess::modules, by lookupAddress
    std::uint64_t moduleOffset = 0;         // lookupAddress - the module's base
};

enum class WalkEnd {
    EndOfStack,      // a caller's instruction pointer of zero: the thread's first frame was reached
    NoCallerFound,   // neither the unwind data nor a scan found a valid caller
    FrameLimit,      // maxFrames frames (maxFramesWalked for the crashing thread)
    NotAmd64,        // the dump is not of an x86-64 process (the context frame only, if any)
    NoCrashingThread // no exception record, context or stack to start from
};

struct StackWalk {
    // The top frames, then (when framesLeftOut > 0) the bottom ones.
    std::vector<StackFrame> frames;
    // Frames walked but not kept, between frames[leftOutAfter - 1] and frames[leftOutAfter].
    std::uint64_t framesLeftOut = 0;
    std::size_t leftOutAfter = 0;
    WalkEnd end = WalkEnd::NoCrashingThread;
    std::string endReason; // a sentence for makers and logs
};

// The module's binary as the maker uploaded it, or nothing. The walker checks the
// binary's TimeDateStamp and SizeOfImage against the module record and parses
// each binary once per walk; the bytes must stay valid for the walk.
using ModuleImageLookup = std::function<std::optional<std::span<const std::byte>>(const DumpModule&)>;

struct WalkLimits {
    std::size_t maxFrames = 1024;
    // The crashing thread's walk goes on past maxFrames, keeping only its last
    // bottomFrames frames, up to maxFramesWalked frames in all (each frame's
    // stack pointer grows within the saved stack, which bounds it too).
    std::size_t bottomFrames = 64;
    std::size_t maxFramesWalked = 1 << 20;
    std::size_t scanWords = 40;
    std::size_t scanWordsFromTrustedFrame = 160; // from a context or cfi frame
    std::size_t maxChainedUnwindInfos = 32;
    std::size_t maxEpilogueInstructions = 32;
    // walkAllThreads: threads walked in all (the crashing one included), and
    // the frames of each thread but the crashing one.
    std::size_t maxThreads = 256;
    std::size_t maxFramesPerOtherThread = 64;
};

// One thread's walk, for the list of every thread.
struct ThreadWalk {
    std::uint32_t threadId = 0;
    std::string name; // from the dump's thread-name stream; empty when it has none
    bool crashed = false;
    StackWalk walk;
};

// Walks the crashing thread of `process` (read from `dump` by readCrashedProcess).
StackWalk walkCrashingThread(const CrashedProcess& process, const MinidumpSource& dump,
                             const ModuleImageLookup& images = {}, const WalkLimits& limits = {});

// The crashing thread first, walked as walkCrashingThread does, then the other
// threads kept from the thread list in its order, each up to
// maxFramesPerOtherThread frames, maxThreads threads in all. Every walk is
// bounded as the crashing thread's is, and each binary is parsed once for all.
std::vector<ThreadWalk> walkAllThreads(const CrashedProcess& process, const MinidumpSource& dump,
                                       const ModuleImageLookup& images = {}, const WalkLimits& limits = {});

// readCrashedProcess then walkCrashingThread.
StackWalk walkCrashingThread(const MinidumpSource& dump, const ModuleImageLookup& images = {},
                             const WalkLimits& limits = {});

} // namespace crashreporter
