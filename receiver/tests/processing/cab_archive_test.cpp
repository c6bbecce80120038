// Cabinets made by gcab (an independent writer, MSZIP) read back by our libmspack
// reader; damaged, oversized and foreign input refused.
#include "receiver/processing/cab_archive.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace crashreporter {
namespace {

// Reads the whole file into bytes by way of a string. A file that cannot be opened gives an empty
// vector.
std::vector<std::byte> readAll(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto bytes = std::as_bytes(std::span(text.data(), text.size()));
    return {bytes.begin(), bytes.end()};
}

class CabArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each process gets its own folder, named by its process id, so test runs going at once do
        // not write over each other's files. TearDown removes the folder.
        folder_ = std::filesystem::temp_directory_path() / ("cab-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
        // Compressible and not: text repeated, then bytes of a simple generator.
        std::string content;
        // 20000 short lines that cycle through only 97 numbers, so this part shrinks well under
        // MSZIP.
        for (int i = 0; i < 20000; ++i) content += "line " + std::to_string(i % 97) + "\n";
        unsigned state = 1;
        // A linear step on a 32-bit state, keeping its top byte, gives 100000 bytes that barely
        // compress. The unpacker therefore meets both data that shrinks and data that does not.
        for (int i = 0; i < 100000; ++i) content += static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
        std::ofstream(folder_ / "Sample.DLL", std::ios::binary) << content;
        // Read back from disk so that every comparison is against the exact bytes gcab was given.
        original_ = readAll(folder_ / "Sample.DLL");
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::vector<std::byte> cabinet(const std::vector<std::string>& files) {
        // Runs inside the folder so entries are named without a path. The old made.cab is removed
        // first, so a failed run cannot hand back an earlier cabinet.
        std::string command = "cd '" + folder_.string() + "' && rm -f made.cab && gcab -c -z -n made.cab";
        for (const std::string& file : files) command += " '" + file + "'";
        // A failing gcab gives an empty vector, which the test checks before it unpacks anything.
        if (std::system(command.c_str()) != 0) return {};
        return readAll(folder_ / "made.cab");
    }

    // Collects every piece the sink receives into out. out is cleared first so one call's output
    // never mixes with the last. The sink returns true to keep the unpacking going.
    CabUnpacking unpack(std::span<const std::byte> bytes, std::string_view name, std::uint64_t maxBytes,
                        std::vector<std::byte>& out) {
        out.clear();
        return unpackCabEntry(bytes, name, maxBytes, [&](std::span<const std::byte> piece) {
            out.insert(out.end(), piece.begin(), piece.end());
            return true;
        });
    }

    std::filesystem::path folder_;
    std::vector<std::byte> original_;
};

TEST_F(CabArchiveTest, UnpacksWhatGcabPackedAndRefusesTheRest) {
    // Skipped rather than failed where gcab is missing, since every cabinet here is made by it.
    if (std::system("command -v gcab >/dev/null") != 0) GTEST_SKIP() << "gcab is not installed";
    std::vector<std::byte> single = cabinet({"Sample.DLL"});
    ASSERT_FALSE(single.empty());
    std::vector<std::byte> out;
    // The name as a symbol server writes it, in another case; or the only entry, whatever its name.
    EXPECT_EQ(unpack(single, "sample.dll", 1 << 30, out), CabUnpacking::Unpacked);
    EXPECT_EQ(out, original_);
    EXPECT_EQ(unpack(single, "other.dll", 1 << 30, out), CabUnpacking::Unpacked);
    EXPECT_EQ(out, original_);
    // One byte under its size: refused before or while it comes out.
    EXPECT_EQ(unpack(single, "Sample.DLL", original_.size() - 1, out), CabUnpacking::TooLarge);

    // A copy under a second name gives a two-entry cabinet. Here the only-entry rule no longer
    // applies, so a name that matches nothing is refused.
    std::filesystem::copy_file(folder_ / "Sample.DLL", folder_ / "second.pdb");
    std::vector<std::byte> two = cabinet({"Sample.DLL", "second.pdb"});
    EXPECT_EQ(unpack(two, "SECOND.PDB", 1 << 30, out), CabUnpacking::Unpacked);
    EXPECT_EQ(out, original_);
    EXPECT_EQ(unpack(two, "third.pdb", 1 << 30, out), CabUnpacking::NoSuchFile);

    std::vector<std::byte> damaged = single;
    damaged[damaged.size() - 100] ^= std::byte{0x55}; // inside the last MSZIP block
    // Only that it is not Unpacked is asserted, since flipped bits may show up as more than one
    // kind of refusal.
    EXPECT_NE(unpack(damaged, "Sample.DLL", 1 << 30, out), CabUnpacking::Unpacked);
    // Half the cabinet, so the entry's data runs past the end of the bytes.
    std::vector<std::byte> cut(single.begin(), single.begin() + static_cast<std::ptrdiff_t>(single.size() / 2));
    EXPECT_NE(unpack(cut, "Sample.DLL", 1 << 30, out), CabUnpacking::Unpacked);
    // The plain DLL bytes have no cabinet header at all.
    EXPECT_EQ(unpack(original_, "Sample.DLL", 1 << 30, out), CabUnpacking::NotACab);
    std::vector<std::byte> header(single.begin(), single.begin() + 8);
    EXPECT_EQ(unpack(header, "Sample.DLL", 1 << 30, out), CabUnpacking::NotACab);
    // A sink that refuses ends the unpacking.
    EXPECT_EQ(unpackCabEntry(single, "Sample.DLL", 1 << 30, [](std::span<const std::byte>) { return false; }),
              CabUnpacking::Damaged);
}

} // namespace
} // namespace crashreporter
