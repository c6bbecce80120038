// Writes seeds for the walker and PE fuzzers into two folders: a small PE32+
// binary with unwind data and epilogues, and a dump whose stack it unwinds,
// prefixed with the binary as the walker fuzzer reads its input.
#include <fstream>
#include <string>

#include "receiver/tests/processing/pe_builder.h"
#include "receiver/tests/processing/walk_fixture.h"

using namespace crashreporter::testing;

namespace {

void writeFile(const std::string& path, const std::vector<std::byte>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Builds unwind data from a prolog size and a slot list; the frame offset is 2 only when a frame
// register is given, and zero otherwise.
BuiltUnwindInfo unwind(std::uint8_t prolog, std::vector<std::uint16_t> slots, std::uint8_t frameRegister = 0) {
    BuiltUnwindInfo info;
    info.prologSize = prolog;
    info.slots = std::move(slots);
    info.frameRegister = frameRegister;
    info.frameOffset = frameRegister != 0 ? 2 : 0;
    return info;
}

} // namespace

int main(int argc, char** argv) {
    // Needs exactly two folders, walker seeds first and PE seeds second; anything else exits with
    // status 2.
    if (argc != 3) return 2;
    const std::string walkerFolder = argv[1];
    const std::string peFolder = argv[2];

    PeBuilder pe;
    pe.putCode(0x900, {0xCC});
    pe.addFunction(0x1000, 0x1100, pe.addUnwindInfo(unwind(6, {unwindSlot(6, 2, 4), unwindSlot(2, 0, 3), unwindSlot(1, 0, 5)})));
    pe.addFunction(0x1100, 0x1200, pe.addUnwindInfo(unwind(9, {unwindSlot(9, 4, 6), operandSlot(3), unwindSlot(7, 1, 0), operandSlot(0x20)})));
    const std::uint32_t primary = pe.addUnwindInfo(unwind(10, {unwindSlot(10, 3, 0), unwindSlot(5, 2, 7), unwindSlot(1, 0, 5)}, 5));
    pe.addFunction(0x1200, 0x1300, primary);
    // Unwind data for 0x1380 to 0x13C0 that carries flags and a chained entry naming primary's
    // range 0x1200 to 0x1300, so this range is described through primary's data.
    BuiltUnwindInfo part;
    part.flags = 0x4;
    part.chained = {{0x1200, 0x1300, primary}};
    pe.addFunction(0x1380, 0x13C0, pe.addUnwindInfo(part));
    pe.addFunction(0x1400, 0x1480, pe.addUnwindInfo(unwind(0, {unwindSlot(0, 2, 4), unwindSlot(0, 10, 1)})));
    pe.putCode(0x440, {0x48, 0x83, 0xC4, 0x20, 0x5E, 0x5B, 0xEB, 0x00, 0xC3});
    pe.putCode(0x800, {0xE8, 0, 0, 0, 0});
    const auto image = pe.build();
    writeFile(peFolder + "/plugin.dll", image);

    constexpr std::uint64_t base = 0x180000000;
    constexpr std::uint64_t S = 0x10000;
    WalkDump dump;
    dump.modules = {BuiltModule{base, 0xC000, u"C:\\Plugins\\Reverb.dll"}};
    // The crash address, base plus 0x1050, lies inside the first function's range 0x1000 to
    // 0x1100.
    dump.rip = base + 0x1050;
    dump.registers[4] = S;
    // The words at S plus 0x38 and S plus 0x140 hold addresses inside the second function (0x1110)
    // and inside the chained range (0x1390).
    dump.word(S + 0x30, S + 0x1C8).word(S + 0x38, base + 0x1110).word(S + 0x140, base + 0x1390).word(S + 0x1F0, base + 0x1805);
    const auto dumpBytes = dump.build();

    std::vector<std::byte> seed(4);
    // Little-endian length prefix: an image of 0x600 bytes would give 00 06 00 00, which the
    // walker fuzzer reads back to find where the dump begins.
    for (int i = 0; i < 4; ++i) seed[i] = static_cast<std::byte>(image.size() >> (8 * i));
    seed.insert(seed.end(), image.begin(), image.end());
    seed.insert(seed.end(), dumpBytes.begin(), dumpBytes.end());
    writeFile(walkerFolder + "/plugin-walk", seed);
    return 0;
}
