// Writes minidumps made by the test builder into a folder, as fuzzer seeds.
// Each seed starts with the fuzzer's name prefix: a length byte and the name.
#include <fstream>
#include <string>

#include "tests/support/minidump_builder.h"

using crashreporter::testing::MinidumpBuilder;

namespace {

void writeSeed(const std::string& path, const std::string& name, const std::vector<std::byte>& dump) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.put(static_cast<char>(name.size()));
    out << name;
    out.write(reinterpret_cast<const char*>(dump.data()), static_cast<std::streamsize>(dump.size()));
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
    return 0;
}
