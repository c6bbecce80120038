// Any bytes as a PE image and as UNWIND_INFO: the reader answers without reading
// outside the buffer, its exception directory is sorted whenever it is used, and
// every entry's unwind data (chains followed a bounded number of times) decodes or
// is refused; the export table stays within its cap and sorted, and names from
// it come only from exports.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "receiver/processing/export_symbols.h"
#include "receiver/processing/pe_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace crashreporter;
    std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
    (void)decodeUnwindInfo(bytes);
    (void)readPeIdentity(bytes);
    auto image = PeImage::parse(bytes);
    if (!image) return 0;
    const std::size_t count = image->runtimeFunctionCount();
    for (std::size_t i = 0; i < count && i < 4096; ++i) {
        const RuntimeFunction function = image->runtimeFunction(i);
        if (i > 0 && function.beginAddress < image->runtimeFunction(i - 1).endAddress) std::abort();
        auto found = image->findRuntimeFunction(function.beginAddress);
        if (!found || found->beginAddress != function.beginAddress) std::abort();
        auto info = image->unwindInfo(function);
        for (int depth = 0; info && info->chained && depth < 32; ++depth) info = image->unwindInfo(*info->chained);
        (void)image->isExecutable(function.beginAddress);
        (void)image->bytesFromRva(function.beginAddress, 64);
    }
    const std::vector<PeExport> exports = image->exports();
    if (exports.size() > maxPeExports) std::abort();
    for (std::size_t i = 1; i < exports.size(); ++i)
        if (exports[i].rva < exports[i - 1].rva) std::abort();
    ExportSymbols symbols(*image);
    for (std::size_t i = 0; i < exports.size() && i < 256; ++i)
        for (std::uint32_t rva : {exports[i].rva, exports[i].rva + 1, exports[i].rva + 0x40})
            if (auto found = symbols.lookup(rva); found && found->offset > rva) std::abort();
    return 0;
}
