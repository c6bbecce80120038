/*
 * Checks how the symbol store names its files: a PDB is filed under its GUID and age, a PE binary
 * under its link timestamp and image size, both as symbols/name/key/name. It also checks that any
 * name that cannot be a single folder name is refused, and that the MSF 7.00 header check needs
 * the full 32-byte line.
 */
#include "receiver/processing/symbol_paths.h"

#include <gtest/gtest.h>

#include <string>

namespace crashreporter {
namespace {

// Fills the GUID's 16 stored bytes in the order given; any value not supplied stays zero.
std::array<std::byte, 16> guidBytes(std::initializer_list<int> values) {
    std::array<std::byte, 16> bytes{};
    int i = 0;
    for (int value : values) bytes[i++] = std::byte(value);
    return bytes;
}

TEST(SymbolPaths, PdbPathsFromGuidAndAge) {
    // The GUID {C101C79F-5030-76B9-4C4C-44205044422E} as stored: Data1..Data3 little-endian.
    auto guid = guidBytes({0x9F, 0xC7, 0x01, 0xC1, 0x30, 0x50, 0xB9, 0x76, 0x4C, 0x4C, 0x44, 0x20, 0x50, 0x44, 0x42, 0x2E});
    // The expected keys are the 32 GUID hex digits in upper case, then the age in lower-case hex
    // without padding, so age 0x2A gives "2a" and 0xFFFFFFFF gives "ffffffff".
    struct Case {
        std::uint32_t age;
        const char* path;
    } cases[] = {
        {1, "symbols/plugin.pdb/C101C79F503076B94C4C44205044422E1/plugin.pdb"},
        {0x2A, "symbols/plugin.pdb/C101C79F503076B94C4C44205044422E2a/plugin.pdb"},
        {0, "symbols/plugin.pdb/C101C79F503076B94C4C44205044422E0/plugin.pdb"},
        {0xFFFFFFFF, "symbols/plugin.pdb/C101C79F503076B94C4C44205044422Effffffff/plugin.pdb"},
    };
    for (const auto& c : cases) {
        auto path = pdbSymbolPath("plugin.pdb", PdbIdentity{guid, c.age});
        ASSERT_TRUE(path) << c.age;
        EXPECT_EQ(*path, c.path);
    }
}

TEST(SymbolPaths, BinaryPathsFromTimeDateStampAndSizeOfImage) {
    // The timestamp is always eight upper-case digits, but the image size is lower-case hex with
    // no padding, so 0 and 0 give "00000000" followed by "0".
    struct Case {
        std::uint32_t timeDateStamp, sizeOfImage;
        const char* name;
        const char* path;
    } cases[] = {
        {0x6B1EF71B, 0x1B000, "crash_plugin.dll", "symbols/crash_plugin.dll/6B1EF71B1b000/crash_plugin.dll"},
        {0x0000ABCD, 0x1000, "Reverb.vst3", "symbols/Reverb.vst3/0000ABCD1000/Reverb.vst3"},
        {0, 0, "host.exe", "symbols/host.exe/000000000/host.exe"},
    };
    for (const auto& c : cases) {
        PeIdentity identity;
        identity.timeDateStamp = c.timeDateStamp;
        identity.sizeOfImage = c.sizeOfImage;
        auto path = peSymbolPath(c.name, identity);
        ASSERT_TRUE(path) << c.name;
        EXPECT_EQ(*path, c.path);
    }
}

TEST(SymbolPaths, NamesThatCannotBeAStoreFolderAreRefused) {
    // Each name is refused by the name check and by both path builders, even with a default
    // identity. A name of 255 characters passes and one of 256 fails; "..pdb" passes because it is
    // not a bare dot name.
    for (std::string name : std::initializer_list<std::string>{"", ".", "..", "a/b.pdb", "a\\b.pdb", std::string("a\nb.pdb"), std::string(256, 'x'),
                             std::string("nul\0.pdb", 8)}) {
        EXPECT_FALSE(isSymbolFileName(name)) << name;
        EXPECT_FALSE(pdbSymbolPath(name, {}));
        EXPECT_FALSE(peSymbolPath(name, {}));
    }
    for (std::string name : std::initializer_list<std::string>{"plugin.pdb", "My Plug-in (x64).vst3", std::string(255, 'x'), "..pdb"})
        EXPECT_TRUE(isSymbolFileName(name)) << name;
}

TEST(SymbolPaths, Msf7MagicIsTheWholeHeaderLine) {
    // The literal is split after \x1a so that D is not read as a further hex digit. The explicit
    // length 32 (24 text bytes, CR LF, 0x1A, "DS", three NULs) keeps the trailing NULs.
    std::string magic("Microsoft C/C++ MSF 7.00\r\n\x1a" "DS\0\0\0", 32);
    auto bytes = [](const std::string& text) { return std::as_bytes(std::span(text.data(), text.size())); };
    EXPECT_TRUE(hasMsf7Magic(bytes(magic)));
    EXPECT_TRUE(hasMsf7Magic(bytes(magic + "more")));
    EXPECT_FALSE(hasMsf7Magic(bytes(magic.substr(0, 31))));
    std::string older = magic;
    older[20] = '2'; // "MSF 2.00", the older container
    EXPECT_FALSE(hasMsf7Magic(bytes(older)));
}

} // namespace
} // namespace crashreporter
