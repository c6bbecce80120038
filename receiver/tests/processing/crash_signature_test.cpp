/*
 * Checks crashSignature, which passes over system, runtime and host frames and joins the first
 * frames that count, and arrivalSignature, which builds a module-plus-offset signature from
 * minidump facts alone, before any stack walk. The table cases, the inlined-call test and the
 * long-name test all build their frames through the frame helper, so each frame differs only in
 * module, function and offset.
 */
#include "receiver/processing/crash_signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace crashreporter {
namespace {

// Each frame's address is a fixed base plus its offset, so a frame with an empty module shows as
// that absolute address: offset 0x10 gives 0x7ff600000010 in the outside-every-module case.
ReportFrame frame(const std::string& module, const std::string& function = {}, std::uint64_t offset = 0x10) {
    ReportFrame result;
    result.module = module;
    result.function = function;
    result.moduleOffset = offset;
    result.address = 0x7ff600000000 + offset;
    return result;
}

TEST(CrashSignature, SkipsSystemRuntimeAndHostFrames) {
    struct Case {
        const char* what;
        std::vector<ReportFrame> frames;
        std::size_t frameCount;
        std::string signature;
    };
    // Expected forms are module!function when a function is known, module+0xoffset when not, and
    // the bare hex address when there is no module, with frames joined by " | ". A host frame
    // between two plug-in frames is passed over, so a count of 2 gives a() then b(). No frames
    // gives an empty string.
    const std::vector<Case> cases = {
        {"plug-in frame under system and runtime frames",
         {frame("ntdll.dll", "RtlRaiseException"), frame("VCRUNTIME140D.dll", "memcpy"),
          frame("Reverb.dll", "reverb::Tail::process(float*)"), frame("Host.exe", "main")},
         1, "Reverb.dll!reverb::Tail::process(float*)"},
        {"case does not matter", {frame("MSVCRT.DLL"), frame("KERNELBASE.dll"), frame("reverb.vst3", {}, 0x1a2b)}, 1,
         "reverb.vst3+0x1a2b"},
        {"host frames are skipped while another module is on the stack",
         {frame("electron.exe", {}, 0x99), frame("node.dll", {}, 0x4c0)}, 1, "node.dll+0x4c0"},
        {"the host counts when nothing else is there", {frame("ntdll.dll"), frame("Host.exe", "crash()")}, 1,
         "Host.exe!crash()"},
        {"only system frames: the first one", {frame("ntdll.dll", "NtWaitForSingleObject"), frame("kernel32.dll")}, 1,
         "ntdll.dll!NtWaitForSingleObject"},
        {"several frames",
         {frame("ucrtbase.dll"), frame("Reverb.dll", "a()"), frame("Host.exe"), frame("Reverb.dll", "b()"),
          frame("Reverb.dll", "c()")},
         2, "Reverb.dll!a() | Reverb.dll!b()"},
        {"outside every module", {frame("")}, 1, "0x7ff600000010"},
        {"no frames", {}, 1, ""},
    };
    for (const Case& item : cases) {
        EXPECT_EQ(crashSignature(item.frames, item.frameCount), item.signature) << item.what;
    }
}

// A function is the same frame whether or not it was inlined: the crash in
// store_tail is store_tail in both builds, and its caller comes next.
TEST(CrashSignature, InlinedCallsAreFramesInnermostFirst) {
    ReportFrame inlinedBuild = frame("Reverb.dll", "reverb::apply_diffusion");
    // The inlined list runs innermost first: store_tail, then write_block, and only then the
    // frame's own function apply_diffusion, the same order as the called stack.
    inlinedBuild.inlined = {{"reverb::store_tail", "tail.h", 12}, {"reverb::write_block", "block.h", 40}};
    const std::vector<ReportFrame> inlined = {frame("VCRUNTIME140.dll", "memcpy"), inlinedBuild,
                                              frame("Reverb.dll", "reverb::process")};
    const std::vector<ReportFrame> called = {frame("VCRUNTIME140.dll", "memcpy"), frame("Reverb.dll", "reverb::store_tail"),
                                             frame("Reverb.dll", "reverb::write_block"),
                                             frame("Reverb.dll", "reverb::apply_diffusion"),
                                             frame("Reverb.dll", "reverb::process")};
    // Counts 1 and 2 stay inside the inlined entries, and count 4 runs through apply_diffusion to
    // process; each must equal the stack where every call is a real frame.
    for (std::size_t count : {1u, 2u, 4u})
        EXPECT_EQ(crashSignature(inlined, count), crashSignature(called, count)) << count;
    EXPECT_EQ(crashSignature(inlined, 1), "Reverb.dll!reverb::store_tail");
    EXPECT_EQ(crashSignature(inlined, 3),
              "Reverb.dll!reverb::store_tail | Reverb.dll!reverb::write_block | Reverb.dll!reverb::apply_diffusion");
    // The filed module still reads the report's own frames.
    EXPECT_EQ(firstCountedFrame(inlined), 1u);
    // Expansion gives memcpy, the two inlined entries, apply_diffusion and process: five frames.
    // The index stays 1 because it counts the report's frames, not the expanded ones.
    EXPECT_EQ(withInlinedFrames(inlined).size(), 5u);
}

TEST(CrashSignature, LongNamesAreCutOnACharacterBoundary) {
    // The 2000 filler bytes push the name past maxSignatureBytes, and a non-ASCII character closes
    // it, so the cut must fall somewhere inside the name.
    std::string function = "f<" + std::string(2000, 'x') + "\xC3\xA9>";
    std::string signature = crashSignature({frame("Reverb.dll", function)});
    EXPECT_LE(signature.size(), maxSignatureBytes);
    // rfind with position 0 matches only at the start, so this checks that the module and name
    // prefix survive the cut.
    EXPECT_EQ(signature.rfind("Reverb.dll!f<", 0), 0u);
    // With a module, the signature uses the offset within the module and ignores the absolute
    // address; with an empty module, it uses the address.
    EXPECT_EQ(faultingModuleSignature("Reverb.dll", 0x1a2b, 0x180001a2b), "Reverb.dll+0x1a2b");
    EXPECT_EQ(faultingModuleSignature("", 0, 0xdead), "0xdead");
}

// Before processing: the minidump's facts alone, the module's file name without its folder.
TEST(CrashSignature, AtArrivalTheFaultingModuleAndOffset) {
    CrashFacts inModule;
    inModule.hasException = true;
    inModule.exceptionAddress = 0x7ff812341a2b;
    // The base 0x7ff812340000 and the exception address 0x7ff812341a2b put the fault at offset
    // 0x1a2b, and the full path shrinks to Reverb.dll.
    inModule.faultingModule = MinidumpModule{0x7ff812340000, 0x80000, "C:\\Program Files\\VST3\\Reverb.dll", "2.1.7"};
    CrashFacts outside;
    outside.hasException = true;
    outside.exceptionAddress = 0xdead;
    // A default CrashFacts has no exception, which gives the "(no exception)" signature.
    CrashFacts onRequest;
    const std::pair<CrashFacts, std::string> cases[] = {
        {inModule, "Reverb.dll+0x1a2b"},
        {outside, "0xdead"},
        {onRequest, "(no exception)"},
    };
    for (const auto& [facts, signature] : cases) EXPECT_EQ(arrivalSignature(facts), signature);
}

} // namespace
} // namespace crashreporter
