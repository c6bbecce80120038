// Any bytes as a minidump, judged for a registration name taken from the input's
// first bytes: the inspection answers without reading outside the buffer, and
// reads no more than a fixed multiple of the input (names budget included), so
// an input that makes it quadratic again is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "dumps/minidump_inspection.h"

namespace {

// Counts the bytes read through it.
class CountingSource final : public crashreporter::MinidumpSource {
public:
    explicit CountingSource(std::span<const std::byte> bytes) : inner_(bytes) {}
    std::uint64_t size() const override { return inner_.size(); }
    std::uint64_t bytesRead() const { return bytesRead_; }

private:
    bool readUnchecked(std::uint64_t offset, std::span<std::byte> output) const override {
        bytesRead_ += output.size();
        return inner_.read(offset, output);
    }
    crashreporter::SpanMinidumpSource inner_;
    mutable std::uint64_t bytesRead_ = 0;
};

// Directory scans, records, length words and the stack come to a few times the
// file; each name piece read past what the rule examines is at most as large as
// what was examined before it, and one small first piece per distinct name.
void requireLinearReading(const CountingSource& source) {
    std::uint64_t size = source.size();
    if (source.bytesRead() > 2 * crashreporter::minidumpNameByteBudget(size) + 8 * size + 4096) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t nameLength = size > 0 ? data[0] % 8 : 0;
    if (size < 1 + nameLength) return 0;
    std::string name(reinterpret_cast<const char*>(data + 1), nameLength);
    auto bytes = std::as_bytes(std::span(data + 1 + nameLength, size - 1 - nameLength));
    for (const std::string& registration : {name, std::string()}) {
        CountingSource source(bytes);
        std::string version;
        crashreporter::inspectMinidump(source, crashreporter::PluginInfo{registration, "id", "url", "key"}, version);
        requireLinearReading(source);
    }
    CountingSource listed(bytes);
    crashreporter::listMinidumpModules(listed);
    requireLinearReading(listed);
    return 0;
}
