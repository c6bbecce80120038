// Any bytes as a minidump and as the binary of every module it lists: the walk
// ends within its frame limit, reads nothing outside either buffer, and every
// caller's stack pointer lies above its callee's; the same for every thread's
// walk, and processing (export names, the description) finishes. Input: a 4-byte little-endian
// length, that many bytes of module binary, then the dump.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "receiver/processing/crash_processor.h"
#include "receiver/processing/stack_walker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace crashreporter;
    if (size < 4) return 0;
    std::size_t imageSize = data[0] | (data[1] << 8) | (data[2] << 16) | (std::size_t{data[3]} << 24);
    imageSize = imageSize <= size - 4 ? imageSize : size - 4;
    std::span<const std::byte> image(reinterpret_cast<const std::byte*>(data + 4), imageSize);
    std::span<const std::byte> dump(reinterpret_cast<const std::byte*>(data + 4 + imageSize), size - 4 - imageSize);

    SpanMinidumpSource source(dump);
    ModuleImageLookup lookup = [&](const DumpModule&) -> std::optional<std::span<const std::byte>> { return image; };
    StackWalk walk = walkCrashingThread(source, lookup);
    if (walk.frames.size() > 1024) std::abort();
    for (std::size_t i = 1; i < walk.frames.size(); ++i)
        if (walk.frames[i].stackPointer <= walk.frames[i - 1].stackPointer) std::abort();
    const std::vector<ThreadWalk> threads = walkAllThreads(readCrashedProcess(source), source, lookup);
    if (threads.size() > WalkLimits{}.maxThreads) std::abort();
    for (const ThreadWalk& thread : threads) {
        if (thread.walk.frames.size() > (thread.crashed ? 1024u : WalkLimits{}.maxFramesPerOtherThread)) std::abort();
        for (std::size_t i = 1; i < thread.walk.frames.size(); ++i)
            if (thread.walk.frames[i].stackPointer <= thread.walk.frames[i - 1].stackPointer) std::abort();
    }
    SymbolSources sources;
    sources.binaries = lookup;
    (void)processCrash(source, sources);
    return 0;
}
