/*
 * Checks readPeIdentity, parseCodeViewRecord, PeImage::parse and decodeUnwindInfo against images
 * made by PeBuilder, which places code, unwind info and RUNTIME_FUNCTION entries at fixed RVAs.
 * Most tests build one good image and then, case by case, patch a header field in a copy or set a
 * builder override. The parser must then refuse, or keep the image while reporting a problem,
 * without reading past the bytes it was given. The decoding tests encode UNWIND_CODE slots
 * directly and compare each decoded operation, register, scaled value and slot count.
 */
#include "receiver/processing/pe_image.h"

#include <gtest/gtest.h>

#include "receiver/tests/processing/pe_builder.h"
#include "tests/support/minidump_builder.h"

namespace crashreporter {
namespace {

using testing::BuiltUnwindInfo;
using testing::PeBuilder;
using testing::operandSlot;
using testing::unwindSlot;

// Shared starting image. The GUID bytes hold Data1..Data3 little-endian, so they read back as
// 0x12345678, 0x9ABC and 0xDEF0. The single ret byte at textRva gives .text some code.
PeBuilder builderWithGuid() {
    PeBuilder builder;
    const std::uint8_t guid[16] = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    for (int i = 0; i < 16; ++i) builder.guid[i] = static_cast<std::byte>(guid[i]);
    builder.age = 0x2A;
    builder.putCode(0, {0xC3});
    return builder;
}

TEST(PeIdentity, ReadsStampSizeAndCodeViewRecord) {
    PeBuilder builder = builderWithGuid();
    auto file = builder.build();
    auto identity = readPeIdentity(file);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->machine, 0x8664);
    EXPECT_EQ(identity->timeDateStamp, 0x61A2B3C4u);
    EXPECT_EQ(identity->sizeOfImage, 0xC000u);
    // The expected identifier is the stamp as eight upper-case hex digits followed by SizeOfImage
    // 0xC000 in lower-case hex.
    EXPECT_EQ(identity->identifier(), "61A2B3C4c000");
    ASSERT_TRUE(identity->codeView);
    EXPECT_EQ(identity->codeView->pdbPath, "C:\\build\\Reverb.pdb");
    EXPECT_EQ(identity->codeView->pdbFileName(), "Reverb.pdb");
    EXPECT_EQ(identity->codeView->age, 0x2Au);
    // Data1..Data3 as numbers, Data4 byte by byte, then the age in lower-case hex.
    EXPECT_EQ(identity->codeView->identifier(), "12345678" "9ABC" "DEF0" "0123456789ABCDEF" "2a");
}

// A PE32 image (magic 0x10B, machine 0x14C) still yields its identity and CodeView record, but
// PeImage::parse refuses it and gives a reason.
TEST(PeIdentity, ReadsPe32ButTheWalkerWantsPe32Plus) {
    PeBuilder builder = builderWithGuid();
    builder.magic = 0x10B;
    builder.machine = 0x14C;
    builder.imageBase = 0x10000000;
    auto file = builder.build();
    auto identity = readPeIdentity(file);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->machine, 0x14C);
    ASSERT_TRUE(identity->codeView);
    EXPECT_EQ(identity->codeView->pdbFileName(), "Reverb.pdb");
    std::string whyNot;
    EXPECT_FALSE(PeImage::parse(file, &whyNot));
    EXPECT_EQ(whyNot, "not a PE32+ image");
}

TEST(PeIdentity, ImageWithoutCodeViewHasIdentityOnly) {
    PeBuilder builder = builderWithGuid();
    builder.withCodeView = false;
    auto identity = readPeIdentity(builder.build());
    ASSERT_TRUE(identity);
    EXPECT_FALSE(identity->codeView);
}

// The 24 bytes are the 4-byte signature, the 16-byte GUID and the 4-byte age. The PDB name follows
// and must end in a NUL inside the record.
TEST(PeIdentity, CodeViewRecordNeedsSignatureAndTerminatedName) {
    std::vector<std::byte> record(24);
    testing::putU32(record, 0, 0x53445352);
    record.push_back(std::byte{'a'});
    EXPECT_FALSE(parseCodeViewRecord(record)) << "name without its NUL";
    record.push_back(std::byte{0});
    ASSERT_TRUE(parseCodeViewRecord(record));
    EXPECT_EQ(parseCodeViewRecord(record)->pdbPath, "a");
    // Only the signature changes, so a different signature alone is enough for rejection.
    testing::putU32(record, 0, 0x3031424E); // "NB10": an old format we do not read
    EXPECT_FALSE(parseCodeViewRecord(record));
}

TEST(PeImage, HeadersThatLieEndInNothing) {
    PeBuilder builder = builderWithGuid();
    auto good = builder.build();
    struct Case {
        const char* what;
        std::size_t offset;
        std::uint32_t value;
        unsigned width;
    };
    // Offsets are relative to the NT headers of the last build. nt+6 is NumberOfSections, nt+20 is
    // SizeOfOptionalHeader, nt+24 is the optional header's magic, and section table +20 is the
    // first section's PointerToRawData.
    const std::uint32_t nt = builder.ntHeadersOffset;
    const Case cases[] = {
        {"e_lfanew past the end", 0x3C, 0xFFFFFFF0, 4},
        {"e_lfanew at the last bytes", 0x3C, static_cast<std::uint32_t>(good.size() - 2), 4},
        {"no PE signature", nt, 0x00004551, 4},
        {"97 sections", nt + 6, 97, 2},
        {"section table past the end", nt + 20, 0xFFF0, 2},
        {"optional header too short for its directories", nt + 20, 100, 2},
        {"unknown optional header magic", nt + 24, 0x30B, 2},
        {"section raw data past the end", builder.sectionTableOffset + 20, 0x7FFFFFF0, 4},
    };
    for (const Case& c : cases) {
        // Each case patches a fresh copy of the good file, so one lie never combines with another.
        auto file = good;
        if (c.width == 2) testing::putU16(file, c.offset, static_cast<std::uint16_t>(c.value));
        else testing::putU32(file, c.offset, c.value);
        std::string whyNot;
        EXPECT_FALSE(PeImage::parse(file, &whyNot)) << c.what;
        EXPECT_FALSE(whyNot.empty()) << c.what;
    }
}

// Prefixes grow in steps of 7 bytes, so cuts land at many different offsets inside headers,
// sections and tables. Results are ignored; the test only needs every read to stay inside the
// prefix.
TEST(PeImage, EveryTruncationIsReadSafely) {
    PeBuilder builder = builderWithGuid();
    BuiltUnwindInfo info;
    info.slots = {unwindSlot(1, 0, 3)};
    builder.addFunction(0x1000, 0x1001, builder.addUnwindInfo(info));
    auto file = builder.build();
    for (std::size_t length = 0; length < file.size(); length += 7) {
        std::span<const std::byte> prefix(file.data(), length);
        auto image = PeImage::parse(prefix);
        auto identity = readPeIdentity(prefix);
        if (image) {
            auto function = image->findRuntimeFunction(0x1000);
            if (function) (void)image->unwindInfo(*function);
        }
        (void)identity;
    }
    // The whole file still parses with its one function, so the prefixes above were cut from a
    // valid image.
    auto image = PeImage::parse(file);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->runtimeFunctionCount(), 1u);
}

// After putCode at offsets 0 and 0x10, .text holds 0x15 bytes. The five-byte sequence starts at
// RVA 0x1010.
TEST(PeImage, MapsRvasToSectionBytesAndKnowsCode) {
    PeBuilder builder = builderWithGuid();
    builder.putCode(0x10, {0x48, 0x83, 0xC4, 0x28, 0xC3});
    auto file = builder.build();
    auto image = PeImage::parse(file);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->imageBase(), 0x180000000u);
    ASSERT_EQ(image->sections().size(), 4u);
    EXPECT_EQ(image->sections()[0].name, ".text");
    auto code = image->bytesAtRva(0x1010, 5);
    ASSERT_EQ(code.size(), 5u);
    EXPECT_EQ(code[4], std::byte{0xC3});
    // bytesAtRva returns nothing unless the whole range lies in one section. bytesFromRva clips
    // instead, here to the five bytes up to the end of .text.
    EXPECT_TRUE(image->bytesAtRva(0x1010, 0x2000).empty()) << "past the section's virtual size";
    EXPECT_EQ(image->bytesFromRva(0x1010, 0x2000).size(), 5u);
    // 0x8000 lies after .text and before .xdata at 0x9000, so it belongs to no section.
    EXPECT_TRUE(image->bytesAtRva(0x8000, 1).empty()) << "between sections";
    EXPECT_TRUE(image->isExecutable(0x1010));
    EXPECT_FALSE(image->isExecutable(PeBuilder::xdataRva));
    EXPECT_FALSE(image->isExecutable(0x50000));
}

// There are 50 functions, each 0x30 bytes long, placed 0x40 apart, so a 0x10-byte gap follows each
// one. The ranges are half-open: begin+0x2F is found and begin+0x30 is not.
TEST(PeImage, FindsTheRuntimeFunctionHoldingAnRva) {
    PeBuilder builder = builderWithGuid();
    BuiltUnwindInfo leafish;
    const std::uint32_t unwind = builder.addUnwindInfo(leafish);
    for (std::uint32_t i = 0; i < 50; ++i) builder.addFunction(0x1000 + 0x40 * i, 0x1000 + 0x40 * i + 0x30, unwind);
    auto file = builder.build();
    auto image = PeImage::parse(file);
    ASSERT_TRUE(image);
    EXPECT_TRUE(image->unwindDataProblem().empty());
    EXPECT_EQ(image->runtimeFunctionCount(), 50u);
    for (std::uint32_t i = 0; i < 50; ++i) {
        auto inside = image->findRuntimeFunction(0x1000 + 0x40 * i + 0x2F);
        ASSERT_TRUE(inside) << i;
        EXPECT_EQ(inside->beginAddress, 0x1000 + 0x40 * i);
        EXPECT_FALSE(image->findRuntimeFunction(0x1000 + 0x40 * i + 0x30)) << "the gap after " << i;
    }
    // 0xFFF is just below the first function's begin.
    EXPECT_FALSE(image->findRuntimeFunction(0xFFF));
}

// In every case the image itself still parses, but its whole runtime function table is dropped and
// unwindDataProblem says why.
TEST(PeImage, ExceptionDirectoryThatLiesIsNotUsed) {
    struct Case {
        const char* what;
        std::vector<std::array<std::uint32_t, 3>> functions;
        std::optional<std::uint32_t> size;
        std::optional<std::uint32_t> rva;
        const char* problem;
    };
    // Overlap is reported as "out of order". A zero-length range, or an end past SizeOfImage
    // 0xC000, counts as "outside the image". A directory size running past .pdata, or an RVA in no
    // section, counts as "outside the file".
    const Case cases[] = {
        {"out of order", {{0x1100, 0x1200, 0x9000}, {0x1000, 0x1080, 0x9000}}, {}, {}, "out of order"},
        {"overlapping", {{0x1000, 0x1100, 0x9000}, {0x1080, 0x1200, 0x9000}}, {}, {}, "out of order"},
        {"empty range", {{0x1000, 0x1000, 0x9000}}, {}, {}, "outside the image"},
        {"end past SizeOfImage", {{0x1000, 0xD000, 0x9000}}, {}, {}, "outside the image"},
        {"size past the section", {{0x1000, 0x1100, 0x9000}}, 0x100000, {}, "outside the file"},
        {"RVA nowhere", {{0x1000, 0x1100, 0x9000}}, {}, 0x50000, "outside the file"},
    };
    for (const Case& c : cases) {
        PeBuilder builder = builderWithGuid();
        builder.runtimeFunctions = c.functions;
        builder.exceptionDirectorySize = c.size;
        builder.exceptionDirectoryRva = c.rva;
        auto file = builder.build();
        auto image = PeImage::parse(file);
        ASSERT_TRUE(image) << c.what;
        EXPECT_EQ(image->runtimeFunctionCount(), 0u) << c.what;
        // find is used, so the problem text may carry more words around the expected phrase.
        EXPECT_NE(image->unwindDataProblem().find(c.problem), std::string::npos) << c.what << ": " << image->unwindDataProblem();
        EXPECT_FALSE(image->findRuntimeFunction(0x1050)) << c.what;
    }
}

// Each unwind code, as a linker writes it, decoded.
TEST(UnwindInfoDecoding, DecodesEveryOperation) {
    struct Case {
        const char* what;
        std::uint8_t version;
        std::vector<std::uint16_t> slots;
        UnwindOperation operation;
        std::uint8_t reg;
        std::uint32_t value;
        std::uint8_t slotCount;
    };
    // Worked values: small alloc OpInfo 4 gives 4*8+8 = 0x28, and OpInfo 15 gives 0x80. Large
    // alloc form 0 scales 0x200 by 8 to 0x1000, and form 1 joins low 0x3458 and high 0x12
    // unscaled. Save operand 8 gives 8*8 = 0x40, and the xmm operand 2 gives 2*16 = 0x20; the far
    // forms are unscaled 32-bit offsets. Operation 6 is an epilog in version 2 and a legacy xmm
    // save in version 1.
    const Case cases[] = {
        {"push rbx", 1, {unwindSlot(1, 0, 3)}, UnwindOperation::PushNonvolatile, 3, 0, 1},
        {"push r15", 1, {unwindSlot(2, 0, 15)}, UnwindOperation::PushNonvolatile, 15, 0, 1},
        {"sub rsp, 0x28", 1, {unwindSlot(4, 2, 4)}, UnwindOperation::AllocateSmall, 4, 0x28, 1},
        {"sub rsp, 0x80 (largest small)", 1, {unwindSlot(4, 2, 15)}, UnwindOperation::AllocateSmall, 15, 0x80, 1},
        {"sub rsp, 0x1000 (16-bit form)", 1, {unwindSlot(7, 1, 0), operandSlot(0x200)}, UnwindOperation::AllocateLarge, 0, 0x1000, 2},
        {"sub rsp, 0x123458 (32-bit form)", 1, {unwindSlot(7, 1, 1), operandSlot(0x3458), operandSlot(0x12)},
         UnwindOperation::AllocateLarge, 1, 0x123458, 3},
        {"mov [rsp+0x40], rsi", 1, {unwindSlot(9, 4, 6), operandSlot(8)}, UnwindOperation::SaveNonvolatile, 6, 0x40, 2},
        {"mov [rsp+0x12340], rdi (far)", 1, {unwindSlot(9, 5, 7), operandSlot(0x2340), operandSlot(1)},
         UnwindOperation::SaveNonvolatile, 7, 0x12340, 3},
        {"movaps [rsp+0x20], xmm6", 1, {unwindSlot(9, 8, 6), operandSlot(2)}, UnwindOperation::SaveXmm128, 6, 0x20, 2},
        {"movaps [rsp+0x10010], xmm15 (far)", 1, {unwindSlot(9, 9, 15), operandSlot(0x0010), operandSlot(1)},
         UnwindOperation::SaveXmm128, 15, 0x10010, 3},
        {"machine frame", 1, {unwindSlot(0, 10, 0)}, UnwindOperation::PushMachineFrame, 0, 0, 1},
        {"machine frame with error code", 1, {unwindSlot(0, 10, 1)}, UnwindOperation::PushMachineFrame, 1, 1, 1},
        {"epilog (version 2)", 2, {unwindSlot(4, 6, 1), operandSlot(0)}, UnwindOperation::Epilog, 1, 0, 2},
        {"save xmm (version 1, old)", 1, {unwindSlot(4, 6, 1), operandSlot(0)}, UnwindOperation::LegacySaveXmm, 1, 0, 2},
    };
    for (const Case& c : cases) {
        BuiltUnwindInfo built;
        built.version = c.version;
        built.slots = c.slots;
        auto bytes = testing::encodeUnwindInfo(built);
        UnwindInfoProblem problem;
        auto info = decodeUnwindInfo(bytes, &problem);
        ASSERT_TRUE(info) << c.what;
        // Each case is one operation, so its operand slots must be absorbed into one code; the
        // number absorbed appears as slots.
        ASSERT_EQ(info->codes.size(), 1u) << c.what;
        const UnwindCode& code = info->codes[0];
        EXPECT_EQ(code.operation, c.operation) << c.what;
        EXPECT_EQ(code.reg, c.reg) << c.what;
        EXPECT_EQ(code.value, c.value) << c.what;
        EXPECT_EQ(code.slots, c.slotCount) << c.what;
    }
}

// Slots are stored in reverse prolog order, so codes[0] is the set-frame-register code at prolog
// offset 12 and codes[2] is push rbp at offset 1.
TEST(UnwindInfoDecoding, ReadsHeaderFrameRegisterAndChain) {
    BuiltUnwindInfo built;
    built.version = 1;
    built.flags = 0x4;
    built.prologSize = 12;
    built.frameRegister = 5; // RBP
    built.frameOffset = 2;
    built.slots = {unwindSlot(12, 3, 0), unwindSlot(8, 2, 3), unwindSlot(1, 0, 5)};
    built.chained = {{0x1000, 0x1100, 0x9010}};
    auto info = decodeUnwindInfo(testing::encodeUnwindInfo(built));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->prologSize, 12);
    EXPECT_EQ(info->frameRegister, 5);
    EXPECT_EQ(info->frameOffset, 2);
    ASSERT_EQ(info->codes.size(), 3u);
    EXPECT_EQ(info->codes[0].operation, UnwindOperation::SetFrameRegister);
    // The slot's OpInfo is 0, yet reg is 5, so this register comes from the header's frame
    // register.
    EXPECT_EQ(info->codes[0].reg, 5);
    EXPECT_EQ(info->codes[2].codeOffset, 1);
    ASSERT_TRUE(info->chained);
    EXPECT_EQ(info->chained->beginAddress, 0x1000u);
    EXPECT_EQ(info->chained->unwindInfoAddress, 0x9010u);
}

TEST(UnwindInfoDecoding, RefusesWhatCannotBeDecoded) {
    struct Case {
        const char* what;
        BuiltUnwindInfo info;
        std::size_t cut; // bytes to drop from the end
        UnwindInfoProblem problem;
    };
    auto with = [](std::uint8_t version, std::vector<std::uint16_t> slots) {
        BuiltUnwindInfo info;
        info.version = version;
        info.slots = std::move(slots);
        return info;
    };
    BuiltUnwindInfo lyingCount = with(1, {unwindSlot(1, 0, 3)});
    lyingCount.countOverride = 40;
    BuiltUnwindInfo chainCut = with(1, {unwindSlot(1, 0, 3)});
    chainCut.flags = 0x4;
    chainCut.chained = {{1, 2, 3}};
    // Versions 0 and 3 are refused. Operation 11 has no meaning, and the large alloc takes only
    // form 0 or 1. Operand slots beyond CountOfCodes, machine frame OpInfo 2, and a set-frame code
    // with no frame register in the header are all refused. A CountOfCodes of 40, a chained entry
    // cut by 4 bytes and a header cut by 1 byte all run past the bytes.
    const Case cases[] = {
        {"version 3", with(3, {}), 0, UnwindInfoProblem::BadVersion},
        {"version 0", with(0, {}), 0, UnwindInfoProblem::BadVersion},
        {"operation 11", with(1, {unwindSlot(0, 11, 0)}), 0, UnwindInfoProblem::BadCode},
        {"alloc large form 2", with(1, {unwindSlot(0, 1, 2), 0, 0}), 0, UnwindInfoProblem::BadCode},
        {"operand past the count", with(1, {unwindSlot(0, 4, 3)}), 0, UnwindInfoProblem::BadCode},
        {"far operand past the count", with(1, {unwindSlot(0, 1, 1), 5}), 0, UnwindInfoProblem::BadCode},
        {"machine frame OpInfo 2", with(1, {unwindSlot(0, 10, 2)}), 0, UnwindInfoProblem::BadCode},
        {"frame register op without a frame register", with(1, {unwindSlot(3, 3, 0)}), 0, UnwindInfoProblem::BadCode},
        {"CountOfCodes past the bytes", lyingCount, 0, UnwindInfoProblem::OutsideImage},
        {"chained entry cut", chainCut, 4, UnwindInfoProblem::OutsideImage},
        {"header cut", with(1, {}), 1, UnwindInfoProblem::OutsideImage},
    };
    for (const Case& c : cases) {
        auto bytes = testing::encodeUnwindInfo(c.info);
        bytes.resize(bytes.size() - c.cut);
        // Starting from None shows that the decoder itself wrote the problem.
        UnwindInfoProblem problem = UnwindInfoProblem::None;
        EXPECT_FALSE(decodeUnwindInfo(bytes, &problem)) << c.what;
        EXPECT_EQ(problem, c.problem) << c.what;
    }
}

// Both entries are accepted into the table, because lookup finds them; only reading their
// UNWIND_INFO fails. 0xBFFE leaves too few bytes before 0xC000, and 0x7FFFFFF0 lies in no section.
TEST(PeImage, UnwindInfoOutsideTheFileIsAProblemNotARead) {
    PeBuilder builder = builderWithGuid();
    builder.addFunction(0x1000, 0x1001, 0xBFFE); // the last bytes of .rdata's virtual range and beyond
    builder.addFunction(0x1002, 0x1003, 0x7FFFFFF0);
    auto file = builder.build();
    auto image = PeImage::parse(file);
    ASSERT_TRUE(image);
    for (std::uint32_t rva : {0x1000u, 0x1002u}) {
        auto function = image->findRuntimeFunction(rva);
        ASSERT_TRUE(function);
        UnwindInfoProblem problem;
        EXPECT_FALSE(image->unwindInfo(*function, &problem));
        EXPECT_EQ(problem, UnwindInfoProblem::OutsideImage);
    }
}

} // namespace
} // namespace crashreporter
