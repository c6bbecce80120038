// What names a crash for grouping: its signature, and the module it is filed
// under. Both skip the frames a maker cannot act on, by one rule kept here:
//   1. frames in the operating system's modules and in the C and C++ runtimes
//      are skipped (the lists are below, compared without regard to case);
//   2. frames in the host program (a module whose name ends in ".exe") are
//      skipped too, as long as any other module is on the stack;
//   3. if that leaves nothing, the first frame counts.
// A call the compiler inlined counts as a frame of its own, innermost first,
// before the function it was inlined into (withInlinedFrames): a function is
// named alike whether or not it was inlined in a build.
// A frame is written "module!function" when symbols named the function, else
// "module+0xOFFSET" ("0xADDRESS" outside every module); the first `frameCount`
// counted frames are joined with " | ".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/processing/crash_facts.h"
#include "receiver/processing/crash_report.h"

namespace crashreporter {

// The longest signature kept; a longer one is cut (C++ names can be very long).
inline constexpr std::size_t maxSignatureBytes = 1024;

// Operating-system modules: exact file names.
bool isOperatingSystemModule(std::string_view moduleName);
// C and C++ runtimes (msvcrt, ucrtbase, vcruntime*, msvcp*, api-ms-win-crt-*,
// libstdc++, libgcc, libwinpthread): by prefix.
bool isRuntimeModule(std::string_view moduleName);
bool isHostProgram(std::string_view moduleName);

// The index of the first frame the rule counts; nothing when there are no frames.
std::optional<std::size_t> firstCountedFrame(const std::vector<ReportFrame>& frames);

std::string crashSignature(const std::vector<ReportFrame>& frames, std::size_t frameCount = 1);
// One frame as the signature writes it: "module!function" once named,
// "module+0x…" before symbols, "0x…" outside every module.
std::string signatureFrameText(const ReportFrame& frame);

// The frames with each frame's inlined calls before it as frames of their own
// (same module and address, the call's function, file and line).
std::vector<ReportFrame> withInlinedFrames(const std::vector<ReportFrame>& frames);

// For a crash without frames (not processed yet, or its stack was not in the
// dump): the module holding the exception address and the offset in it.
std::string faultingModuleSignature(std::string_view moduleName, std::uint64_t moduleOffset,
                                    std::uint64_t exceptionAddress);

// The signature a crash gets at arrival, before it is processed, from the
// minidump's own facts: the faulting module and offset as above; "0xADDRESS"
// when no module holds the address; "(no exception)" for a dump written on
// request. The receiver and the index's repair (orphan dumps, reindex) use it alike.
std::string arrivalSignature(const CrashFacts& facts);

} // namespace crashreporter
