/*
 * Tests how symbol request paths are parsed and how a parsed path maps into the store folder.
 * Tests that placeSymbolFile keeps the first upload of a file and reports later ones as already
 * there. A second test has many threads place the same new file at once and expects exactly one to
 * win. Each upload is written to a TemporaryFile in a scratch folder before it is placed.
 */
#include "receiver/store/symbol_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "tests/support/test_paths.h"

namespace crashreporter {
namespace {

TEST(SymbolStore, RequestPathsNameOneHarmlessFile) {
    // An accepted path is name/identifier/name with both names equal; the cases refuse dot names,
    // backslashes, drive colons, NUL bytes, identifiers that are not hex or too short, extra or
    // missing parts, empty parts and 256-character names.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"plugin.pdb/0123456789ABCDEF0123456789ABCDEF1/plugin.pdb", true},
        {"Reverb.vst3/5F3A9C1E1c000/Reverb.vst3", true},
        {"plugin.pdb/0123456789ABCDEF0123456789ABCDEF1/other.pdb", false}, // names differ
        {"../0123456789ABCDEF0/..", false},
        {"./0123456789ABCDEF0/.", false},
        {"a\\b.pdb/0123456789ABCDEF0/a\\b.pdb", false},
        {"c:x.pdb/0123456789ABCDEF0/c:x.pdb", false},
        {std::string("a\0b/0123456789ABCDEF0/a\0b", 25), false},
        {"plugin.pdb/XYZ/plugin.pdb", false},       // not hex
        {"plugin.pdb/12345678/plugin.pdb", false},  // too short for either kind
        {"plugin.pdb/0123456789ABCDEF0/plugin.pdb/more", false},
        {"plugin.pdb/0123456789ABCDEF0", false},
        {"//", false},
        {std::string(256, 'a') + "/0123456789ABCDEF0/" + std::string(256, 'a'), false},
    };
    for (const auto& [path, accepted] : cases) {
        EXPECT_EQ(parseSymbolFilePath(path).has_value(), accepted) << path;
    }
    // The identifier keeps its mixed case as given, "1c000" included.
    auto parsed = parseSymbolFilePath("Reverb.vst3/5F3A9C1E1c000/Reverb.vst3");
    EXPECT_EQ(parsed->fileName, "Reverb.vst3");
    EXPECT_EQ(parsed->identifier, "5F3A9C1E1c000");
    // The location is the store folder joined with the three parts in order.
    EXPECT_EQ(symbolFileLocation("/store", *parsed), std::filesystem::path("/store/Reverb.vst3/5F3A9C1E1c000/Reverb.vst3"));
}

TEST(SymbolStore, PlacesAFileOnceAndKeepsTheFirst) {
    auto folder = testing::scratchFolder("symbols");
    SymbolFilePath path{"plugin.dll", "5F3A9C1E1c000"};
    // The second upload has different content, so the check that "first" survives shows that the
    // later file replaced nothing.
    for (const auto& [content, expected] : {std::pair{"first", SymbolPlacement::Placed},
                                            std::pair{"second", SymbolPlacement::AlreadyThere}}) {
        auto file = TemporaryFile::create(folder, "upload-");
        ASSERT_TRUE(file);
        std::string text = content;
        ASSERT_TRUE(file->file().writeAll(std::as_bytes(std::span(text.data(), text.size()))));
        EXPECT_EQ(placeSymbolFile(*file, folder / "symbols", path), expected);
    }
    std::ifstream stored(symbolFileLocation(folder / "symbols", path));
    std::string content((std::istreambuf_iterator<char>(stored)), {});
    EXPECT_EQ(content, "first");
}

TEST(SymbolStore, OfUploadsOfOneNewFileAtOnceExactlyOneIsPlaced) {
    auto folder = testing::scratchFolder("symbols-at-once");
    SymbolFilePath path{"plugin.pdb", "5F3A9C1E5F3A9C1E5F3A9C1E5F3A9C1E1"};
    constexpr int uploads = 16;
    // The files are all written before any thread starts, so the threads race only on placement.
    std::vector<std::optional<TemporaryFile>> files;
    for (int i = 0; i < uploads; ++i) {
        files.push_back(TemporaryFile::create(folder, "upload-"));
        ASSERT_TRUE(files.back());
        std::string text = "copy " + std::to_string(i);
        ASSERT_TRUE(files.back()->file().writeAll(std::as_bytes(std::span(text.data(), text.size()))));
    }
    // Each slot starts as Failed and is written by one thread only, so no lock is needed; a slot
    // still Failed at the end breaks the count below.
    std::vector<SymbolPlacement> placements(uploads, SymbolPlacement::Failed);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < uploads; ++i) {
        // i is captured by value so each thread keeps its own slot; everything else is shared by
        // reference.
        threads.emplace_back([&, i] {
            // All start together, so that most find no file before any places one.
            ++ready;
            while (ready.load() < uploads) std::this_thread::yield();
            placements[i] = placeSymbolFile(*files[i], folder / "symbols", path);
        });
    }
    for (auto& thread : threads) thread.join();
    // One Placed and 15 AlreadyThere account for all 16 slots, so no placement may fail under
    // contention.
    EXPECT_EQ(std::count(placements.begin(), placements.end(), SymbolPlacement::Placed), 1);
    EXPECT_EQ(std::count(placements.begin(), placements.end(), SymbolPlacement::AlreadyThere), uploads - 1);
}

} // namespace
} // namespace crashreporter
