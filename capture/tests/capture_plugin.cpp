// A test plug-in that compiles the capture library in and crashes on request, a
// few calls deep, so that tests find its functions and lines in the dumps its
// library writes. Built twice under two names (two guarded plug-ins in one host).
// The markers (CRASH-LINE, CALL-LINE) let tests find the expected lines here.
#include <windows.h>
#include <string.h>

#include "capture/crashreporter_capture.h"

#define NOINLINE __attribute__((noinline))
#define EXPORT extern "C" __declspec(dllexport)

namespace capture_plugin {

// Kept outside the optimiser's reach so no crash is folded away.
volatile int sink;
int* volatile nowhere = nullptr;
const unsigned char* volatile badSource = reinterpret_cast<const unsigned char*>(0x10);
volatile unsigned copyLength = 4096;
volatile int channelCount = 0;
volatile int nestingEnd = 1 << 30;

NOINLINE int readParameter(int index) {
    return nowhere[index]; // CRASH-LINE null-read
}

NOINLINE int loadPreset(unsigned char* destination) {
    memcpy(destination, badSource, copyLength); // CALL-LINE memcpy memcpy
    return destination[0] + sink;
}

NOINLINE int samplesPerChannel(int samples) {
    return samples / channelCount; // CRASH-LINE divide-by-zero
}

NOINLINE int parseNested(int depth) {
    volatile char level[256];
    level[depth & 255] = static_cast<char>(depth);
    if (depth == nestingEnd) return level[0];
    int inner = parseNested(depth + 1); // CRASH-LINE stack-overflow
    return inner + level[(depth + 1) & 255];
}

// A Windows function that meets a bad pointer and handles the fault itself.
NOINLINE int probeBuffer() {
    return IsBadReadPtr(badSource, 16) ? 1 : 0;
}

// What a plug-in does on a failed assertion: a dump of here, then go on.
NOINLINE int reportFailedCheck() {
    int result = crashreporter_capture_write_dump(); // CALL-LINE write-dump write_dump
    return result + sink;
}

NOINLINE int run(int kind) {
    unsigned char preset[4096];
    switch (kind) {
    case 1: return readParameter(3) + 1; // CALL-LINE null-read readParameter
    case 2: return loadPreset(preset) + 2; // CALL-LINE memcpy loadPreset
    case 3: return samplesPerChannel(512) + 3; // CALL-LINE divide-by-zero samplesPerChannel
    case 4: return parseNested(0) + 4; // CALL-LINE stack-overflow parseNested
    case 5: return probeBuffer();
    case 6: return reportFailedCheck();
    default: return -1;
    }
}

} // namespace capture_plugin

// folder and uploader: empty for NULL; maxDumps 0 for the default.
EXPORT int capture_plugin_start(const wchar_t* folder, const wchar_t* uploader, unsigned maxDumps) {
    crashreporter_capture_options options = {};
    options.size = sizeof options;
    options.dumpFolder = folder && *folder ? folder : nullptr;
    options.uploader = uploader && *uploader ? uploader : nullptr;
    options.maxDumpsPerProcess = maxDumps;
    return crashreporter_capture_start(&options);
}

// A start with options whose size is wrong: refused, nothing armed.
EXPORT int capture_plugin_start_with_size(unsigned size) {
    crashreporter_capture_options options = {};
    options.size = size;
    return crashreporter_capture_start(&options);
}

EXPORT void capture_plugin_stop() { crashreporter_capture_stop(); }

// kind: 1 null read, 2 memcpy from a bad pointer, 3 integer division by zero,
// 4 stack overflow, 5 IsBadReadPtr on a bad pointer, 6 write_dump.
EXPORT int capture_plugin_run(int kind) {
    return capture_plugin::run(kind) + capture_plugin::sink; // CALL-LINE all run
}
