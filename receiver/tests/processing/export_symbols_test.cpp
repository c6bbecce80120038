#include "receiver/processing/export_symbols.h"

#include <gtest/gtest.h>

#include "receiver/tests/processing/pe_builder.h"

namespace crashreporter {
namespace {

// .text laid out as a system DLL's: exported functions with unwind data, an
// internal function between them, leaves without unwind data, a function in two
// parts (chained unwind info), and exports that are not code.
std::vector<std::byte> dllWithExports() {
    testing::PeBuilder builder;
    builder.putCode(0x400, {0xC3});
    const std::uint32_t plain = builder.addUnwindInfo({});
    builder.addFunction(0x1000, 0x1040, plain); // exported: first
    builder.addFunction(0x1040, 0x1080, plain); // internal, no export
    // 0x1080..0x10A0: a leaf, exported as "leaf"
    builder.addFunction(0x10A0, 0x10C0, plain); // exported: third; 0x10C0.. a leaf of no export
    builder.addFunction(0x1100, 0x1120, plain); // exported: split (primary part)
    testing::BuiltUnwindInfo part;
    part.flags = 0x4; // UNW_FLAG_CHAININFO
    part.chained = std::array<std::uint32_t, 3>{0x1100, 0x1120, plain};
    builder.addFunction(0x1200, 0x1220, builder.addUnwindInfo(part));
    // 0x1300..: a leaf exported by ordinal only
    builder.exports = {{0x1000, "first"},     {0x1080, "leaf"},    {0x10A0, "third"},
                       {0x1100, "split"},     {0x1300, ""},        {0xB010, "dataTable"},
                       {testing::PeBuilder::exportRva + 8, "Forwarded"}, {0x1000, "firstAlias"}};
    return builder.build();
}

TEST(ExportSymbols, NamesOnlyTheFunctionAnExportStarts) {
    auto file = dllWithExports();
    auto image = PeImage::parse(file);
    ASSERT_TRUE(image);
    ExportSymbols exports(*image);
    struct Case {
        std::uint32_t rva;
        const char* name; // nullptr: no name
        std::uint32_t offset;
    };
    const Case cases[] = {
        {0x1000, "first", 0},      // the start; the shorter of two names for one address
        {0x1023, "first", 0x23},   // inside the .pdata function the export starts
        {0x1050, nullptr, 0},      // an internal function: never its neighbour's name
        {0x1088, "leaf", 8},       // a leaf: the nearest export below, no function between
        {0x10B0, "third", 0x10},
        {0x10C8, nullptr, 0},      // a leaf after "third" ends: "third" is not its name
        {0x1210, "split", 0x110},  // the second part of "split": named from its primary entry
        {0x1308, nullptr, 0},      // the nearest export is by ordinal only
        {0xB014, nullptr, 0},      // not code
        {0x0F00, nullptr, 0},      // below every export
    };
    for (const Case& c : cases) {
        auto found = exports.lookup(c.rva);
        if (!c.name) {
            EXPECT_FALSE(found) << std::hex << c.rva << " " << (found ? found->name : "");
            continue;
        }
        ASSERT_TRUE(found) << std::hex << c.rva;
        EXPECT_EQ(found->name, c.name) << std::hex << c.rva;
        EXPECT_EQ(found->offset, c.offset) << std::hex << c.rva;
    }
}

TEST(PeImageExports, LeavesOutForwardersAndOutsideRvasAndCapsTheCount) {
    auto file = dllWithExports();
    auto image = PeImage::parse(file);
    ASSERT_TRUE(image);
    auto exports = image->exports();
    std::vector<std::string> names;
    for (const PeExport& entry : exports) names.push_back(entry.name);
    // Sorted by RVA; "Forwarded" points into the export directory: a forwarder string, not a function.
    EXPECT_EQ(names, (std::vector<std::string>{"first", "firstAlias", "leaf", "third", "split", "", "dataTable"}));

    // A directory that claims more functions than the cap reads at most the cap, within the file.
    testing::PeBuilder builder;
    builder.putCode(0x10, {0xC3});
    builder.exports = {{0x1000, "only"}};
    auto big = builder.build();
    auto bigImage = PeImage::parse(big);
    ASSERT_TRUE(bigImage);
    // NumberOfFunctions sits 20 bytes into the directory, in .rdata's raw data.
    const auto rdata = std::find_if(bigImage->sections().begin(), bigImage->sections().end(),
                                    [](const PeSection& section) { return section.name == ".rdata"; });
    ASSERT_NE(rdata, bigImage->sections().end());
    const std::size_t at = rdata->rawDataOffset + (testing::PeBuilder::exportRva - rdata->virtualAddress) + 20;
    big[at] = std::byte{0xFF};
    big[at + 1] = std::byte{0xFF};
    big[at + 2] = std::byte{0xFF};
    big[at + 3] = std::byte{0x7F};
    auto lying = PeImage::parse(big);
    ASSERT_TRUE(lying);
    EXPECT_LE(lying->exports().size(), maxPeExports); // the table runs past the file: nothing, never a crash
}

} // namespace
} // namespace crashreporter
