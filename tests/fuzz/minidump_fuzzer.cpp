// Any bytes as a minidump, judged for a registration name taken from the input's
// first bytes: the inspection answers without reading outside the buffer.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "dumps/minidump_inspection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t nameLength = size > 0 ? data[0] % 8 : 0;
    if (size < 1 + nameLength) return 0;
    std::string name(reinterpret_cast<const char*>(data + 1), nameLength);
    auto bytes = std::as_bytes(std::span(data + 1 + nameLength, size - 1 - nameLength));
    std::string version;
    crashreporter::inspectMinidump(bytes, crashreporter::PluginInfo{name, "id", "url", "key"}, version);
    crashreporter::inspectMinidump(bytes, crashreporter::PluginInfo{"", "id", "url", "key"}, version);
    crashreporter::listMinidumpModules(crashreporter::SpanMinidumpSource(bytes));
    return 0;
}
