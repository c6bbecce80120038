/*
 * Turns a crash's stack frames into the text its crashes are grouped by, and tests module names
 * against the skip lists the rule uses. crashSignature first expands inlined calls with
 * withInlinedFrames. countedFrames then picks the indices the rule keeps, signatureFrameText
 * writes each one, and cut trims the joined text to maxSignatureBytes at a UTF-8 boundary. The
 * arrival signatures build one frame from the minidump's facts and pass it through the same
 * writing and cutting steps.
 */
#include "receiver/processing/crash_signature.h"

#include <algorithm>
#include <iterator>

namespace crashreporter {
namespace {

// Folds ASCII letters only; every other byte, including UTF-8 ones, passes unchanged, so names are
// matched byte for byte.
std::string lowerCase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

// Compared against the whole lowered name, so a name with a directory in front of it matches
// nothing here.
constexpr std::string_view operatingSystemModules[] = {
    "ntdll.dll", "kernel32.dll", "kernelbase.dll", "user32.dll", "win32u.dll",
    "gdi32.dll", "gdi32full.dll", "combase.dll", "ole32.dll", "oleaut32.dll",
    "rpcrt4.dll", "sechost.dll", "advapi32.dll", "shell32.dll", "shlwapi.dll",
    "ws2_32.dll", "dbghelp.dll", "comctl32.dll", "uxtheme.dll", "msctf.dll",
    "imm32.dll", "wow64.dll", "wow64win.dll", "wow64cpu.dll", "winmm.dll",
    "ksuser.dll", "avrt.dll", "mmdevapi.dll", "audioses.dll", "dsound.dll",
    "cfgmgr32.dll", "setupapi.dll", "bcrypt.dll", "crypt32.dll", "version.dll",
    "dwmapi.dll", "d3d11.dll", "dxgi.dll", "opengl32.dll",
};

// Each entry is a prefix, so one line covers every versioned name that starts with it.
constexpr std::string_view runtimeModulePrefixes[] = {
    "msvcrt", "msvcr", "msvcp", "ucrtbase", "vcruntime",
    "concrt", "api-ms-win-crt-", "libstdc++", "libgcc_s", "libwinpthread",
    "libc++",
};

// An empty module name is in neither list, so a frame outside every module passes this test.
bool skippedAlways(const ReportFrame& frame) {
    return isOperatingSystemModule(frame.module) || isRuntimeModule(frame.module);
}

void cut(std::string& signature) {
    if (signature.size() <= maxSignatureBytes) return;
    signature.resize(maxSignatureBytes);
    // Never end inside a UTF-8 sequence.
    while (!signature.empty() && (static_cast<unsigned char>(signature.back()) & 0xC0) == 0x80) signature.pop_back();
    if (!signature.empty() && static_cast<unsigned char>(signature.back()) >= 0xC0) signature.pop_back();
}

} // namespace

std::string signatureFrameText(const ReportFrame& frame) {
    if (frame.module.empty()) return hexAddress(frame.address);
    if (!frame.function.empty()) return frame.module + "!" + frame.function;
    return frame.module + "+" + hexAddress(frame.moduleOffset);
}

bool isOperatingSystemModule(std::string_view moduleName) {
    std::string lower = lowerCase(moduleName);
    return std::find(std::begin(operatingSystemModules), std::end(operatingSystemModules), lower) !=
           std::end(operatingSystemModules);
}

bool isRuntimeModule(std::string_view moduleName) {
    std::string lower = lowerCase(moduleName);
    return std::any_of(std::begin(runtimeModulePrefixes), std::end(runtimeModulePrefixes),
                       [&](std::string_view prefix) { return lower.starts_with(prefix); });
}

bool isHostProgram(std::string_view moduleName) {
    return lowerCase(moduleName).ends_with(".exe");
}

namespace {

// The frames the rule counts, in order.
std::vector<std::size_t> countedFrames(const std::vector<ReportFrame>& frames, std::size_t most) {
    std::vector<std::size_t> counted;
    // Rule 2 applies only when a module other than these is on the stack.
    bool otherModule = std::any_of(frames.begin(), frames.end(), [](const ReportFrame& frame) {
        return !frame.module.empty() && !skippedAlways(frame) && !isHostProgram(frame.module);
    });
    // `most` ends the scan as soon as enough frames are counted.
    for (std::size_t i = 0; i < frames.size() && counted.size() < most; ++i) {
        if (skippedAlways(frames[i])) continue;
        if (otherModule && (isHostProgram(frames[i].module) || frames[i].module.empty())) continue;
        counted.push_back(i);
    }
    // Rule 3.
    if (counted.empty() && !frames.empty()) counted.push_back(0);
    return counted;
}

} // namespace

std::optional<std::size_t> firstCountedFrame(const std::vector<ReportFrame>& frames) {
    auto counted = countedFrames(frames, 1);
    if (counted.empty()) return std::nullopt;
    return counted.front();
}

std::vector<ReportFrame> withInlinedFrames(const std::vector<ReportFrame>& frames) {
    std::vector<ReportFrame> expanded;
    for (const ReportFrame& frame : frames) {
        for (const InlinedCall& call : frame.inlined) {
            ReportFrame inlined;
            inlined.module = frame.module;
            inlined.moduleOffset = frame.moduleOffset;
            inlined.address = frame.address;
            inlined.function = call.function;
            inlined.file = call.file;
            inlined.line = call.line;
            inlined.trust = frame.trust;
            expanded.push_back(std::move(inlined));
        }
        // The frame itself follows its inlined calls; clearing its copy's list keeps the result
        // flat.
        expanded.push_back(frame);
        expanded.back().inlined.clear();
    }
    return expanded;
}

std::string crashSignature(const std::vector<ReportFrame>& reportFrames, std::size_t frameCount) {
    const std::vector<ReportFrame> frames = withInlinedFrames(reportFrames);
    std::string signature;
    // A frameCount of 0 is treated as 1. The indices refer to the expanded list, not to
    // reportFrames.
    for (std::size_t index : countedFrames(frames, std::max<std::size_t>(frameCount, 1))) {
        if (!signature.empty()) signature += " | ";
        signature += signatureFrameText(frames[index]);
        // Stops adding frames once the limit is passed; cut then trims the overflow.
        if (signature.size() > maxSignatureBytes) break;
    }
    cut(signature);
    return signature;
}

std::string faultingModuleSignature(std::string_view moduleName, std::uint64_t moduleOffset,
                                    std::uint64_t exceptionAddress) {
    ReportFrame frame;
    frame.module = std::string(moduleName);
    frame.moduleOffset = moduleOffset;
    frame.address = exceptionAddress;
    std::string signature = signatureFrameText(frame);
    cut(signature);
    return signature;
}

std::string arrivalSignature(const CrashFacts& facts) {
    if (facts.faultingModule)
        return faultingModuleSignature(moduleFileName(facts.faultingModule->name),
                                       facts.exceptionAddress - facts.faultingModule->base, facts.exceptionAddress);
    // An empty module name makes signatureFrameText write the bare address.
    if (facts.hasException) return faultingModuleSignature("", 0, facts.exceptionAddress);
    return "(no exception)";
}

} // namespace crashreporter
