// Any bytes as a PE image and as UNWIND_INFO: the reader answers without reading
// outside the buffer, its exception directory is sorted whenever it is used, and
// every entry's unwind data (chains followed a bounded number of times) decodes or
// is refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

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
    return 0;
}
