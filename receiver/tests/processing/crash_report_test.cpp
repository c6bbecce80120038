/*
 * Tests the stored crash report. crashReportJson writes a CrashReport as JSON and
 * parseCrashReportJson reads it back, and the round trips check that frames, symbol lists,
 * registers, stack memory, the module list and the capture library's record all survive. The
 * write…Json helpers produce the pieces the API serves, and processCrash builds the module list
 * from a minidump within a byte budget. parseCapturedBy reads the capture library's key=value
 * stream, and text that is not a report is refused.
 */
#include "receiver/processing/crash_report.h"

#include <gtest/gtest.h>

#include "dumps/minidump_source.h"
#include "json/json_parser.h"
#include "receiver/processing/crash_processor.h"
#include "tests/support/minidump_builder.h"

namespace crashreporter {
namespace {

// Two frames, one with a source position and an inlined call, plus symbol entries: one readable,
// one marked unreadable, and one system module.
CrashReport sampleReport() {
    CrashReport report;
    ReportFrame top;
    top.module = "Reverb.dll";
    top.moduleOffset = 0x1a2b;
    top.address = 0xffff'ffff'ffff'fff0; // past what a double holds exactly
    top.function = "reverb::Tail::process(float*, int)";
    top.file = "C:\\src\\reverb\\tail.cpp";
    top.line = 42;
    top.inlined = {{"reverb::clamp<float>", "C:\\src\\reverb\\math.h", 7}};
    top.trust = "context";
    ReportFrame caller;
    // Quotes in a module name must be escaped in the JSON and come back as written.
    caller.module = "host \"quoted\".exe";
    caller.moduleOffset = 0x10;
    caller.address = 0x140001010;
    caller.trust = "scan";
    report.frames = {top, caller};
    // Each entry has six fields. The last, when not empty, says why a symbol file could not be
    // read.
    report.missingSymbols = {{"host.exe", "host.pdb", "0123456789ABCDEF0123456789ABCDEF1", "host.exe", "5F00AA001c000", ""},
                             {"plugin.dll", "plugin.pdb", "00112233445566778899AABBCCDDEEFF1", "", "",
                              "killed by signal 11"}};
    report.systemSymbols = {{"msvcrt.dll", "", "", "msvcrt.dll", "63F14E2B337000", ""}};
    report.walkEnding = "the stack pointer left the thread's stack";
    return report;
}

TEST(CrashReport, JsonKeepsEveryFieldAndAddressesExactly) {
    CrashReport report = sampleReport();
    std::string text = crashReportJson(report);
    bool ok = false;
    JsonValue parsed = parseJson(text, &ok);
    ASSERT_TRUE(ok) << text;
    // Addresses and offsets are written as hex strings, so 0xfffffffffffffff0, above 2^53, keeps
    // every bit where a JSON number would be rounded.
    EXPECT_EQ(parsed.get("frames").asArray()[0].get("address").asString(), "0xfffffffffffffff0");
    EXPECT_EQ(parsed.get("frames").asArray()[0].get("moduleOffset").asString(), "0x1a2b");

    auto back = parseCrashReportJson(text);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->frames.size(), 2u);
    EXPECT_EQ(back->frames[0].address, report.frames[0].address);
    EXPECT_EQ(back->frames[0].function, report.frames[0].function);
    EXPECT_EQ(back->frames[0].file, report.frames[0].file);
    EXPECT_EQ(back->frames[0].line, 42u);
    ASSERT_EQ(back->frames[0].inlined.size(), 1u);
    EXPECT_EQ(back->frames[0].inlined[0].line, 7u);
    EXPECT_EQ(back->frames[1].module, "host \"quoted\".exe");
    EXPECT_EQ(back->frames[1].trust, "scan");
    ASSERT_EQ(back->missingSymbols.size(), 2u);
    EXPECT_EQ(back->missingSymbols[0].debugId, "0123456789ABCDEF0123456789ABCDEF1");
    ASSERT_EQ(back->systemSymbols.size(), 1u);
    EXPECT_EQ(back->systemSymbols[0].codeId, "63F14E2B337000");
    EXPECT_EQ(back->systemSymbols[0].module, "msvcrt.dll");
    EXPECT_EQ(back->missingSymbols[0].unreadable, "");
    EXPECT_EQ(back->missingSymbols[1].unreadable, "killed by signal 11");
    EXPECT_EQ(parsed.get("missingSymbols").asArray()[1].get("unreadable").asString(), "killed by signal 11");
    EXPECT_EQ(back->walkEnding, report.walkEnding);
}

TEST(CrashReport, TheDebuggersViewSurvivesTheStoredReport) {
    CrashReport report = sampleReport();
    report.frames[0].sourceUrl = "https://raw.example/reverb/tail.cpp";
    // Given out of the debugger's order: read back in it.
    report.registers = {{"rax", 0}, {"rip", 0x7ff812341234}, {"r15", 0xffff'ffff'ffff'ffff}, {"rsp", 0x14fe00}};
    report.stackMemory = ReportStackMemory{0x14fe00, {std::byte{0x00}, std::byte{0xab}, std::byte{0xff}}};
    report.modules = {{"C:\\Plugins\\Reverb.dll", "2.1.7", 0x7ff812340000, 0x20000, "missing", "reverb.pdb/00AA1", "Reverb.dll/5F00AA0020000"},
                      {"C:\\Windows\\System32\\ntdll.dll", "10.0.19041", 0x7ffa00000000, 0x1f0000, "binary", "", "ntdll.dll/1234567891f0000"},
                      {"C:\\Host\\host.exe", "", 0x140000000, 0x9000, "pdb", "host.pdb/11", "host.exe/000000019000"}};
    report.modulesLeftOut = 3;
    auto back = parseCrashReportJson(crashReportJson(report));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->frames[0].sourceUrl, "https://raw.example/reverb/tail.cpp");
    ASSERT_EQ(back->registers.size(), 4u);
    // rip and rsp come first. The rest keep the order they were given in, so rax comes before r15.
    EXPECT_EQ(back->registers[0].name, "rip");
    EXPECT_EQ(back->registers[1].name, "rsp");
    EXPECT_EQ(back->registers[2].name, "rax");
    EXPECT_EQ(back->registers[3].value, 0xffff'ffff'ffff'ffffu);
    ASSERT_TRUE(back->stackMemory);
    EXPECT_EQ(back->stackMemory->address, 0x14fe00u);
    EXPECT_EQ(back->stackMemory->bytes, report.stackMemory->bytes);
    ASSERT_EQ(back->modules.size(), 3u);
    EXPECT_EQ(back->modules[0].name, "C:\\Plugins\\Reverb.dll");
    EXPECT_EQ(back->modules[0].base, 0x7ff812340000u);
    EXPECT_EQ(back->modules[1].size, 0x1f0000u);
    EXPECT_EQ(back->modules[2].debugKey, "host.pdb/11");
    EXPECT_EQ(back->modulesLeftOut, 3u);

    // As the API gives them: a missing module whose PDB or binary is being fetched says so.
    std::string registers, stack, modules;
    writeRegistersJson(registers, back->registers);
    writeStackMemoryJson(stack, back->stackMemory);
    // Keys being fetched: Reverb.dll's code key matches module 0, so its missing becomes fetching.
    // ntdll.pdb/1 matches no module's key, so ntdll stays binary.
    writeModulesJson(modules, back->modules, {"Reverb.dll/5F00AA0020000", "ntdll.pdb/1"});
    EXPECT_EQ(registers, R"({"rip":"0x7ff812341234","rsp":"0x14fe00","rax":"0x0","r15":"0xffffffffffffffff"})");
    // Stack bytes are written as two lowercase hex digits each: 00, ab, ff.
    EXPECT_EQ(stack, R"({"address":"0x14fe00","bytes":"00abff"})");
    bool ok = false;
    JsonValue list = parseJson(modules, &ok);
    ASSERT_TRUE(ok) << modules;
    ASSERT_EQ(list.asArray().size(), 3u);
    EXPECT_EQ(list.asArray()[0].get("symbols").asString(), "fetching");
    EXPECT_EQ(list.asArray()[0].get("version").asString(), "2.1.7");
    EXPECT_EQ(list.asArray()[0].get("base").asString(), "0x7ff812340000");
    // size is written as a JSON number, while base is a hex string.
    EXPECT_EQ(list.asArray()[0].get("size").numberValue(), 0x20000);
    EXPECT_EQ(list.asArray()[1].get("symbols").asString(), "binary");
    EXPECT_EQ(list.asArray()[2].get("symbols").asString(), "pdb");
    EXPECT_EQ(list.asArray()[0].objectValue().size(), 5u); // name, version, base, size, symbols
    std::string none;
    // Absent stack memory is written as JSON null.
    writeStackMemoryJson(none, std::nullopt);
    EXPECT_EQ(none, "null");
}

TEST(CrashReport, TheModuleListSaysWhatTheStoreHoldsAndStaysWithinItsBudget) {
    testing::MinidumpBuilder builder;
    builder.modules.clear();
    for (int i = 0; i < 3; ++i) {
        testing::BuiltModule module;
        module.base = 0x10000000 + 0x100000 * i;
        module.name = u"C:\\Plugins\\module" + std::u16string(1, static_cast<char16_t>(u'0' + i)) + u".dll";
        builder.modules.push_back(module);
    }
    std::vector<std::byte> bytes = builder.build();
    SpanMinidumpSource dump(bytes);
    const std::vector<std::byte> binary(16);
    SymbolSources sources;
    // The first module's binary is stored; nothing else is.
    sources.binaries = [&](const DumpModule& module) -> std::optional<std::span<const std::byte>> {
        if (module.base == 0x10000000) return std::span<const std::byte>(binary);
        return std::nullopt;
    };
    CrashReport report = processCrash(dump, sources);
    ASSERT_EQ(report.modules.size(), 3u);
    EXPECT_EQ(report.modules[0].name, "C:\\Plugins\\module0.dll");
    EXPECT_EQ(report.modules[0].version, "1.4.2");
    EXPECT_EQ(report.modules[0].symbols, "binary");
    EXPECT_EQ(report.modules[1].symbols, "missing");
    // The code key begins with the bare file name, module1.dll, not the full path.
    EXPECT_EQ(report.modules[1].codeKey, "module1.dll/" + std::string("00000000") + "10000");
    EXPECT_EQ(report.modulesLeftOut, 0u);

    // Names of control bytes (each escaped as six in JSON) end the list at its byte budget, and say how many are left out.
    builder.modules.clear();
    for (int i = 0; i < 1000; ++i) {
        testing::BuiltModule module;
        module.base = 0x10000000 + 0x100000 * static_cast<std::uint64_t>(i);
        module.name = std::u16string(maxReportModuleNameUnits, u'\x01');
        builder.modules.push_back(module);
    }
    bytes = builder.build();
    SpanMinidumpSource crowded(bytes);
    report = processCrash(crowded, {});
    EXPECT_GT(report.modules.size(), 10u);
    EXPECT_LT(report.modules.size(), 1000u);
    // Every module is either listed or counted as left out; none is dropped silently.
    EXPECT_EQ(report.modules.size() + report.modulesLeftOut, 1000u);
    // The whole report stays within maxReportModuleBytes plus 64 KiB for its other fields.
    EXPECT_LT(crashReportJson(report).size(), maxReportModuleBytes + 64 * 1024);
}

TEST(CrashReport, TextThatIsNotAReportIsRefused) {
    // Refused here: empty text, an array, frames that is not an array, cut-off JSON, and null.
    for (const char* text : {"", "[]", "{\"frames\":3}", "{\"frames\":[", "null"}) {
        EXPECT_FALSE(parseCrashReportJson(text)) << text;
    }
    // symbolFileKey joins the file name and the identifier with a slash.
    EXPECT_EQ(symbolFileKey("plugin.pdb", "AB12"), "plugin.pdb/AB12");
}

} // namespace
} // namespace crashreporter

namespace crashreporter {
namespace {

// The capture library's stream, as its writer composes it, and what a reader
// that meets a damaged or foreign one keeps.
TEST(CapturedBy, StreamTextAndReportJson) {
    struct Case {
        std::string_view text;
        std::optional<CapturedBy> expected;
    };
    const std::string longName(400, 'x');
    // Keys may come in any order, and the last line needs no newline. Without library= the stream
    // is not taken. Lines without = are skipped, and a byte that is not valid UTF-8 is replaced by
    // the three bytes shown.
    const Case cases[] = {
        {"library=crashreporter-capture\nversion=1.0.0\nmodule=Reverb.dll\n",
         CapturedBy{"crashreporter-capture", "1.0.0", "Reverb.dll"}},
        {"module=Reverb.dll\nlibrary=crashreporter-capture", CapturedBy{"crashreporter-capture", "", "Reverb.dll"}},
        {"version=1.0.0\nmodule=Reverb.dll\n", std::nullopt}, // no library: not ours
        {"", std::nullopt},
        {"garbage without equals\nlibrary=x\xff\n", CapturedBy{"x\xEF\xBF\xBD", "", ""}},
    };
    for (const Case& item : cases) {
        auto parsed = parseCapturedBy(item.text);
        ASSERT_EQ(parsed.has_value(), item.expected.has_value()) << item.text;
        if (!parsed) continue;
        EXPECT_EQ(std::tie(parsed->library, parsed->version, parsed->module),
                  std::tie(item.expected->library, item.expected->version, item.expected->module));
        CrashReport report;
        report.capturedBy = parsed;
        // Each parsed record also goes out through the report's JSON and back in.
        auto back = parseCrashReportJson(crashReportJson(report));
        ASSERT_TRUE(back && back->capturedBy);
        EXPECT_EQ(back->capturedBy->module, parsed->module);
    }
    // A 400-byte value is cut to exactly maxCapturedByValueBytes.
    auto capped = parseCapturedBy("library=" + longName);
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->library.size(), maxCapturedByValueBytes);
    // A report without the stream says null, and reads back without it.
    auto plain = parseCrashReportJson(crashReportJson(CrashReport{}));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->capturedBy);
}

} // namespace
} // namespace crashreporter
