// Writes minidumps made by the test builder into a folder, as fuzzer seeds.
// Each seed starts with the fuzzer's name prefix: a length byte and the name.
#include <cstdint>
#include <fstream>
#include <string>

#include "tests/support/minidump_builder.h"

using crashreporter::testing::BuiltModule;
using crashreporter::testing::MinidumpBuilder;

namespace {

void writeSeed(const std::string& path, const std::string& name, const std::vector<std::byte>& dump) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.put(static_cast<char>(name.size()));
    out << name;
    out.write(reinterpret_cast<const char*>(dump.data()), static_cast<std::streamsize>(dump.size()));
}

void appendUnits(std::vector<std::byte>& bytes, std::uint16_t unit, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        bytes.push_back(static_cast<std::byte>(unit & 0xFF));
        bytes.push_back(static_cast<std::byte>(unit >> 8));
    }
}

// `count` records named by the tail at offsetOf(i), before the plug-in's module.
template <typename OffsetOf>
MinidumpBuilder recordsIntoTail(const MinidumpBuilder& plugin, std::size_t count, std::vector<std::byte> tail,
                                OffsetOf offsetOf) {
    MinidumpBuilder builder = plugin;
    std::vector<BuiltModule> records(count);
    for (std::size_t i = 0; i < count; ++i) {
        records[i].base = 0x40000000 + 0x1000 * i;
        builder.nameInTail[i] = offsetOf(i);
    }
    builder.modules.insert(builder.modules.begin(), records.begin(), records.end());
    builder.tail = std::move(tail);
    return builder;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::string folder = argv[1];
    MinidumpBuilder x64;
    x64.pushStackWord(0, 0x1234).pushStackWord(0, 0x10000008);
    writeSeed(folder + "/built-x64", "Reverb", x64.build());
    MinidumpBuilder x86 = x64;
    x86.processorArchitecture = 0;
    writeSeed(folder + "/built-x86", "reverb", x86.build());
    MinidumpBuilder onRequest = x64;
    onRequest.withException = false;
    writeSeed(folder + "/built-on-request", "", onRequest.build());
    MinidumpBuilder twoModules = x64;
    twoModules.modules.push_back({0x20000000, 0x1000, u"C:\\Host\\host.exe", 0x00020000, 0});
    writeSeed(folder + "/built-two-modules", "host", twoModules.build());

    // Hostile layouts that once made inspection quadratic in the file's size.
    // Records sharing one long name with no NUL in it:
    std::vector<std::byte> longName;
    for (std::uint32_t length = 64 * 1024, i = 0; i < 4; ++i) longName.push_back(static_cast<std::byte>(length >> (8 * i)));
    appendUnits(longName, 'x', 32 * 1024);
    writeSeed(folder + "/hostile-shared-name", "Reverb",
              recordsIntoTail(x64, 1500, longName, [](std::size_t) { return 0u; }).build());
    // Records whose names start two bytes apart in one run of units 0x0001: each
    // length word reads 0x00010001, so each name holds 64 KiB of the run.
    std::vector<std::byte> run;
    appendUnits(run, 0x0001, (0x00010001 + 2 * 600) / 2 + 8);
    writeSeed(folder + "/hostile-overlapping-names", "Reverb",
              recordsIntoTail(x64, 600, run, [](std::size_t i) { return static_cast<std::uint32_t>(2 * i); }).build());
    // Records whose names lie scattered far from each other and from the records:
    std::vector<std::byte> zeros(64 * 1024 + 4);
    writeSeed(folder + "/hostile-scattered-names", "Reverb",
              recordsIntoTail(x64, 1000, zeros, [](std::size_t i) {
                  return static_cast<std::uint32_t>(i * 4099 * 4 % (64 * 1024));
              }).build());
    return 0;
}
