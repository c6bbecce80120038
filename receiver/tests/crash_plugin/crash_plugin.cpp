// A small test plug-in that crashes on request, a few calls deep, so the receiver's
// stack walker and symbolication have real dumps with known answers. Built without
// frame pointers: only the unwind data (.pdata/.xdata) finds the callers.
// The markers (CRASH-LINE, CALL-LINE) let tests find the expected lines here.
#include <string.h>

#ifndef CRASH_PLUGIN_VERSION
#define CRASH_PLUGIN_VERSION "1.0"
#endif

#define NOINLINE __attribute__((noinline))
#define ALWAYS_INLINE __attribute__((always_inline)) inline
#define EXPORT extern "C" __declspec(dllexport)

namespace crash_plugin {

// Kept outside the optimiser's reach so no crash is folded away.
volatile int sink;
float* volatile nowhere = nullptr;
const unsigned char* volatile badSource = reinterpret_cast<const unsigned char*>(0x10);
volatile unsigned copyLength = 4096;

struct Voice {
    float gain;
    float phase;
    float* output;
};

// Inlined into mixVoices: the crash address lies in its inlined code.
ALWAYS_INLINE void writeSample(Voice& voice, int index, float value) {
    voice.output[index] = value * voice.gain; // CRASH-LINE null-write
}

// A large frame (a stack probe) with values kept in callee-saved registers across calls.
NOINLINE int mixVoices(Voice* voices, int count, int frames) {
    volatile float scratch[8192];
    for (int i = 0; i < 8192; ++i) scratch[i] = static_cast<float>(i & 7);
    int touched = 0;
    for (int v = 0; v < count; ++v) {
        Voice& voice = voices[v];
        for (int f = 0; f < frames; ++f) {
            sink = f;
            writeSample(voice, f, scratch[(f + v) & 8191] + voice.phase); // CALL-LINE null-write writeSample
            ++touched;
        }
    }
    return touched + sink;
}

NOINLINE int renderBlock(int frames) {
    Voice voices[3] = {{0.5f, 0.0f, nowhere}, {0.25f, 0.5f, nowhere}, {1.0f, 0.0f, nowhere}};
    int touched = mixVoices(voices, 3, frames); // CALL-LINE null-write mixVoices
    return touched + sink;
}

// The C runtime's memcpy reads from a bad pointer: the crash is in msvcrt.
NOINLINE int loadPreset(unsigned char* destination) {
    memcpy(destination, badSource, copyLength); // CALL-LINE memcpy memcpy
    return destination[0] + sink;
}

NOINLINE int applyPreset() {
    unsigned char preset[4096];
    int result = loadPreset(preset); // CALL-LINE memcpy loadPreset
    return result + sink;
}

volatile int nestingEnd = 1 << 30;

// Recursion without end (the limit is never reached), each level with a frame of
// its own that is not a tail call.
NOINLINE int parseNested(int depth) {
    volatile char level[256];
    level[depth & 255] = static_cast<char>(depth);
    if (depth == nestingEnd) return level[0];
    int inner = parseNested(depth + 1); // CRASH-LINE stack-overflow
    return inner + level[(depth + 1) & 255];
}

volatile int channelCount = 0;

// An integer division by a count that is zero: EXCEPTION_INT_DIVIDE_BY_ZERO.
NOINLINE int samplesPerChannel(int samples) {
    return samples / channelCount; // CRASH-LINE divide-by-zero
}

NOINLINE int process(int kind) {
    switch (kind) {
    case 1: return renderBlock(64) + 1; // CALL-LINE null-write renderBlock
    case 2: return applyPreset() + 2;   // CALL-LINE memcpy applyPreset
    case 3: return parseNested(0) + 3;  // CALL-LINE stack-overflow parseNested
    case 4: return samplesPerChannel(512) + 4; // CALL-LINE divide-by-zero samplesPerChannel
    default: return 0;
    }
}

} // namespace crash_plugin

EXPORT const char* crash_plugin_version() { return CRASH_PLUGIN_VERSION; }

// kind: 1 null write, 2 bad pointer to memcpy, 3 stack overflow, 4 integer division by zero.
EXPORT int crash_plugin_process(int kind) {
    return crash_plugin::process(kind) + crash_plugin::sink; // CALL-LINE all process
}
