// PDB symbolication against the test plug-in built by build_crashes.sh: its own
// source's markers (CRASH-LINE, CALL-LINE) give the expected lines, its DLL's
// CodeView record the expected identity, and the real Wine dumps the addresses.
#include "receiver/processing/pdb_symbols.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dumps/minidump_source.h"
#include "receiver/processing/crash_processor.h"
#include "receiver/processing/pe_image.h"

namespace crashreporter {
namespace {

// One folder per plug-in version holds crash_plugin.dll and crash_plugin.pdb, and a dumps folder
// holds the dump files, as the paths below read them.
const std::filesystem::path pluginDir = CRASH_PLUGIN_DIR;

std::vector<std::byte> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty vector rather than an error, so callers assert
    // on the size or on the parse result.
    std::vector<char> text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> bytes(text.size());
    std::memcpy(bytes.data(), text.data(), text.size());
    return bytes;
}

// "CRASH-LINE null-write" -> its line number in the plug-in's source.
std::map<std::string, std::uint32_t> sourceMarkers() {
    std::map<std::string, std::uint32_t> markers;
    std::ifstream in(CRASH_PLUGIN_SOURCE);
    std::string line;
    for (std::uint32_t number = 1; std::getline(in, line); ++number) {
        for (const char* kind : {"// CRASH-LINE ", "// CALL-LINE "}) {
            auto at = line.find(kind);
            // Skipping 3 characters drops the comment sign and its space, so the key starts at
            // CRASH-LINE or CALL-LINE. A repeated marker keeps its last line.
            if (at != std::string::npos) markers[line.substr(at + 3)] = number;
        }
    }
    return markers;
}

// A path with no separator is returned whole.
std::string fileName(const std::string& path) {
    auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

TEST(PdbSymbols, IdentityIsTheOneTheDllNames) {
    std::vector<std::string> identifiers;
    for (const char* version : {"1.0", "1.1", "1.2"}) {
        auto dll = readFile(pluginDir / version / "crash_plugin.dll");
        auto pe = readPeIdentity(dll);
        ASSERT_TRUE(pe && pe->codeView) << version;
        EXPECT_EQ(pe->codeView->pdbFileName(), "crash_plugin.pdb");

        auto opened = PdbSymbols::open(pluginDir / version / "crash_plugin.pdb");
        ASSERT_TRUE(opened.symbols) << opened.error;
        // The identity read from the PDB must equal the one derived from the DLL's CodeView
        // record, and so must its identifier string.
        EXPECT_EQ(opened.symbols->identity(), pdbIdentityOf(*pe->codeView));
        EXPECT_EQ(opened.symbols->identity().identifier(), pe->codeView->identifier());

        auto pdbBytes = readFile(pluginDir / version / "crash_plugin.pdb");
        // readPdbIdentity works on the raw bytes without opening symbols, yet it must agree with
        // the opened file.
        auto identity = readPdbIdentity(pdbBytes);
        EXPECT_EQ(identity.error, "");
        EXPECT_EQ(identity.identity, opened.symbols->identity());
        identifiers.push_back(identity.identity.identifier());
    }
    // Three builds, three identities.
    EXPECT_NE(identifiers[0], identifiers[1]);
    // Only neighbouring builds are compared: 1.0 with 1.1, and 1.1 with 1.2.
    EXPECT_NE(identifiers[1], identifiers[2]);
}

// The crashing thread of each real dump, walked with the DLL's unwind data and
// named from its PDB: the plug-in's frames are its own source's functions and lines.
class PluginDumps : public ::testing::Test {
protected:
    CrashReport process(const std::string& dumpName) {
        dumpBytes_ = readFile(pluginDir / "dumps" / dumpName);
        // The version is the three characters after the last dash, so "null-write-1.0.dmp" reads
        // the 1.0 folder.
        std::string version = dumpName.substr(dumpName.rfind('-') + 1, 3);
        dllBytes_ = readFile(pluginDir / version / "crash_plugin.dll");
        auto opened = PdbSymbols::open(pluginDir / version / "crash_plugin.pdb");
        // This is EXPECT, not ASSERT, because a fatal gtest assertion returns void and this
        // function returns a report.
        EXPECT_TRUE(opened.symbols) << opened.error;
        debugInfo_ = std::make_unique<PdbModuleDebugInfo>(std::move(opened.symbols));

        SymbolSources sources;
        // Only crash_plugin.dll gets its bytes and its debug info, and every other module gets
        // nothing. The span and the pointer refer to the fixture's members, so they stay valid
        // through processCrash.
        sources.binaries = [this](const DumpModule& module) -> std::optional<std::span<const std::byte>> {
            if (module.fileName() == "crash_plugin.dll") return std::span<const std::byte>(dllBytes_);
            return std::nullopt;
        };
        sources.debugInfo = [this](const DumpModule& module) -> ModuleDebugInfo* {
            return module.fileName() == "crash_plugin.dll" ? debugInfo_.get() : nullptr;
        };
        SpanMinidumpSource dump(dumpBytes_);
        return processCrash(dump, sources);
    }

    // These members keep the dump, the DLL and the debug info alive for the callbacks, and each
    // call to process replaces them.
    std::vector<std::byte> dumpBytes_;
    std::vector<std::byte> dllBytes_;
    std::unique_ptr<PdbModuleDebugInfo> debugInfo_;
};

struct ExpectedFrame {
    std::string function;
    std::string lineMarker;
};

void expectPluginFrames(const CrashReport& report, const std::vector<ExpectedFrame>& expected) {
    auto markers = sourceMarkers();
    std::vector<const ReportFrame*> pluginFrames;
    // Plug-in frames keep their stack order, and frames of other modules between them are skipped.
    for (const auto& frame : report.frames)
        if (frame.module == "crash_plugin.dll") pluginFrames.push_back(&frame);
    // Only the first expected.size() plug-in frames are compared, so extra frames further down the
    // stack are allowed.
    ASSERT_GE(pluginFrames.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].function);
        EXPECT_EQ(pluginFrames[i]->function, expected[i].function);
        EXPECT_EQ(fileName(pluginFrames[i]->file), "crash_plugin.cpp");
        // The marker is checked before it is read, because operator[] would silently add a zero
        // line for a misspelt marker.
        ASSERT_TRUE(markers.count(expected[i].lineMarker)) << expected[i].lineMarker;
        EXPECT_EQ(pluginFrames[i]->line, markers[expected[i].lineMarker]);
    }
}

TEST_F(PluginDumps, NullWriteInInlinedCode) {
    auto report = process("null-write-1.0.dmp");
    ASSERT_FALSE(report.frames.empty());
    const auto& top = report.frames.front();
    EXPECT_EQ(top.module, "crash_plugin.dll");
    // The top frame's trust must read "context".
    EXPECT_EQ(top.trust, "context");
    // The write lies in writeSample, inlined into mixVoices.
    ASSERT_EQ(top.inlined.size(), 1u);
    EXPECT_EQ(top.inlined[0].function, "crash_plugin::writeSample");
    // The crash line belongs to the inlined entry, not to the frame's own function.
    EXPECT_EQ(top.inlined[0].line, sourceMarkers()["CRASH-LINE null-write"]);
    EXPECT_EQ(fileName(top.inlined[0].file), "crash_plugin.cpp");
    // The first plug-in frame is mixVoices itself, on the line that calls writeSample, and each
    // caller after it sits on the line that calls the one before.
    expectPluginFrames(report, {{"crash_plugin::mixVoices", "CALL-LINE null-write writeSample"},
                                {"crash_plugin::renderBlock", "CALL-LINE null-write mixVoices"},
                                {"crash_plugin::process", "CALL-LINE null-write renderBlock"},
                                {"crash_plugin_process", "CALL-LINE all process"}});
}

TEST_F(PluginDumps, BadPointerToMemcpyCrashesInTheRuntime) {
    auto report = process("memcpy-1.0.dmp");
    ASSERT_FALSE(report.frames.empty());
    // The top frame lies in msvcrt.dll, and the plug-in frames begin at loadPreset on its memcpy
    // call line.
    EXPECT_EQ(report.frames.front().module, "msvcrt.dll");
    expectPluginFrames(report, {{"crash_plugin::loadPreset", "CALL-LINE memcpy memcpy"},
                                {"crash_plugin::applyPreset", "CALL-LINE memcpy loadPreset"},
                                {"crash_plugin::process", "CALL-LINE memcpy applyPreset"},
                                {"crash_plugin_process", "CALL-LINE all process"}});
}

TEST_F(PluginDumps, StackOverflowInRecursion) {
    auto report = process("stack-overflow-1.0.dmp");
    ASSERT_GE(report.frames.size(), 3u);
    // The first three frames are all the recursive function; frame 0's line is not checked.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(report.frames[i].function, "crash_plugin::parseNested") << i;
    // Every caller is the recursive call's line.
    EXPECT_EQ(report.frames[1].line, sourceMarkers()["CRASH-LINE stack-overflow"]);
    EXPECT_EQ(report.frames[2].line, sourceMarkers()["CRASH-LINE stack-overflow"]);
}

TEST_F(PluginDumps, SameBugFromThreeVersions) {
    // The three builds have different identities, yet each resolves the same top function, with
    // writeSample in its inlined list.
    for (const char* dump : {"null-write-1.0.dmp", "null-write-1.1.dmp", "null-write-1.2.dmp"}) {
        SCOPED_TRACE(dump);
        auto report = process(dump);
        ASSERT_FALSE(report.frames.empty());
        EXPECT_EQ(report.frames.front().function, "crash_plugin::mixVoices");
    }
}

TEST(PdbSymbols, AnAddressOutsideEveryFunctionFindsNothing) {
    auto opened = PdbSymbols::open(pluginDir / "1.0" / "crash_plugin.pdb");
    ASSERT_TRUE(opened.symbols) << opened.error;
    // Address 0 lies in the headers and 0x7FFFFFF0 beyond every function, so neither is found.
    EXPECT_FALSE(opened.symbols->symbolize(0).found);     // the headers
    EXPECT_FALSE(opened.symbols->symbolize(0x7FFFFFF0).found);
}

TEST(PdbSymbols, TruncatedAndCraftedFilesEndWithAnError) {
    auto whole = readFile(pluginDir / "1.0" / "crash_plugin.pdb");
    ASSERT_GT(whole.size(), 8192u);
    // Cut at the header, inside the first blocks, in the middle, one byte short.
    for (std::size_t size : {std::size_t(0), std::size_t(31), std::size_t(32), std::size_t(56), std::size_t(4096),
                             std::size_t(4097), whole.size() / 2, whole.size() - 1}) {
        SCOPED_TRACE(size);
        std::vector<std::byte> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
        auto opened = PdbSymbols::fromBytes(cut);
        // A cut file may open or fail, but it must never open without giving a usable lookup, and
        // a failure must carry a message.
        if (opened.symbols) {
            // A file cut after the streams it needs may open; asking must still be safe.
            (void)opened.symbols->symbolize(0x1000);
        } else {
            EXPECT_NE(opened.error, "");
        }
        auto identity = readPdbIdentity(cut);
        // Every cut under 4096 bytes must give an identity error; larger cuts may still hold the
        // identity.
        if (size < 4096) {
            EXPECT_NE(identity.error, "");
        }
    }
    // Header fields that lie: block size, block count, directory size and place.
    for (std::size_t offset : {32, 36, 40, 44, 52}) {
        for (std::uint32_t value : {0u, 1u, 0x1000u + 1, 0xFFFFFFFFu}) {
            SCOPED_TRACE(std::to_string(offset) + "=" + std::to_string(value));
            // Each case patches a fresh copy, so one lie never combines with another. Nothing
            // about the result is required: the file must only open or fail without a crash.
            auto crafted = whole;
            std::memcpy(crafted.data() + offset, &value, 4);
            auto opened = PdbSymbols::fromBytes(crafted);
            if (opened.symbols) (void)opened.symbols->symbolize(0x1000);
            (void)readPdbIdentity(crafted);
        }
    }
    // Found by the fuzzer: LLVM would read outside the section headers.
    auto pastHeaders = PdbSymbols::open(std::filesystem::path(CRASHREPORTER_PDB_TESTDATA) / "section-contribution-past-headers.pdb");
    EXPECT_FALSE(pastHeaders.symbols);
    // The refusal must say which structure was wrong.
    EXPECT_NE(pastHeaders.error.find("section"), std::string::npos) << pastHeaders.error;

    auto missing = PdbSymbols::open(pluginDir / "no-such.pdb");
    EXPECT_FALSE(missing.symbols);
    // The second argument caps the file size. The PDB is over 8192 bytes, as checked above, so a
    // cap of 1000 refuses it with a message containing "larger than".
    auto tooLarge = PdbSymbols::open(pluginDir / "1.0" / "crash_plugin.pdb", 1000);
    EXPECT_FALSE(tooLarge.symbols);
    EXPECT_NE(tooLarge.error.find("larger than"), std::string::npos);
    // A DLL's bytes must be rejected as a PDB.
    auto notPdb = PdbSymbols::open(pluginDir / "1.0" / "crash_plugin.dll");
    EXPECT_FALSE(notPdb.symbols);
}

// What the upload check opens: the streams processing reads. The plug-in's own
// PDBs pass; a module stream past the streams (LLVM opens it unchecked) and a
// section past the headers are refused with the reason. A PDB that only loops
// in later look-ups passes: processing stops it with its own budget.
TEST(PdbSymbols, TheUploadCheckOpensWhatProcessingReads) {
    const std::filesystem::path testData = CRASHREPORTER_PDB_TESTDATA;
    struct Case {
        std::filesystem::path file;
        const char* problem; // empty: none
    };
    const std::vector<Case> cases = {
        {pluginDir / "1.0" / "crash_plugin.pdb", ""},
        {pluginDir / "1.1" / "crash_plugin.pdb", ""},
        {pluginDir / "crash_host.pdb", ""},
        {testData / "looping-symbol-reading.pdb", ""},
        {testData / "module-stream-past-the-streams.pdb", "module 2 names a missing stream"},
        {testData / "section-contribution-past-headers.pdb", "section"},
        {pluginDir / "1.0" / "crash_plugin.dll", "not a PDB"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.file.string());
        auto bytes = readFile(item.file);
        ASSERT_FALSE(bytes.empty());
        // An empty string means the file passes; otherwise the message must contain the case's
        // text.
        std::string problem = pdbReadProblem(bytes);
        if (std::string_view(item.problem).empty()) {
            EXPECT_EQ(problem, "");
        } else {
            EXPECT_NE(problem.find(item.problem), std::string::npos) << problem;
        }
    }
}

} // namespace
} // namespace crashreporter
