/*
 * Serves reads of module image memory from stored PE binaries. read finds the module holding the
 * address and remembers it for the next read. imageOf fetches and parses that module's binary
 * once, keeping it only when isBuildOf matches the dump's record. The bytes are then copied from
 * the one section that spans them.
 */
#include "receiver/processing/module_image_memory.h"

#include <algorithm>
#include <cstring>

namespace crashreporter {
namespace {

constexpr std::uint32_t sectionMemoryWrite = 0x80000000; // IMAGE_SCN_MEM_WRITE

} // namespace

bool isBuildOf(const PeImage& image, const DumpModule& module) {
    // A zero TimeDateStamp in the record counts as unknown, so only SizeOfImage is compared.
    return image.sizeOfImage() == module.size &&
           (module.timeDateStamp == 0 || image.identity().timeDateStamp == module.timeDateStamp);
}

ModuleImageMemory::ModuleImageMemory(const std::vector<DumpModule>& modules, ModuleImageLookup binaries)
    : modules_(modules), binaries_(std::move(binaries)) {}

const PeImage* ModuleImageMemory::imageOf(std::size_t module) const {
    auto found = parsed_.find(module);
    if (found == parsed_.end()) {
        std::optional<PeImage> image;
        if (binaries_) {
            if (auto bytes = binaries_(modules_[module])) {
                image = PeImage::parse(*bytes);
                // A binary of another build is dropped, and the empty result is cached too, so it
                // is not fetched again.
                if (image && !isBuildOf(*image, modules_[module])) image.reset();
            }
        }
        found = parsed_.emplace(module, std::move(image)).first;
    }
    return found->second ? &*found->second : nullptr;
}

bool ModuleImageMemory::read(std::uint64_t address, std::span<std::byte> output, Sections sections) const {
    // Empty reads and lengths past 32 bits fail, since the length is later cast to uint32_t.
    if (output.empty() || output.size() > UINT32_MAX) return false;
    if (!lastModule_ || !modules_[*lastModule_].contains(address)) {
        lastModule_.reset();
        for (std::size_t i = 0; i < modules_.size() && !lastModule_; ++i)
            if (modules_[i].contains(address)) lastModule_ = i;
        if (!lastModule_) return false;
    }
    const DumpModule& module = modules_[*lastModule_];
    const PeImage* image = imageOf(*lastModule_);
    // contains() bounds the offset by the 32-bit SizeOfImage.
    const auto rva = static_cast<std::uint32_t>(address - module.base);
    const auto length = static_cast<std::uint32_t>(output.size());
    if (!image) return false;
    for (const PeSection& section : image->sections()) {
        // A section spans the larger of its virtual and raw sizes: VirtualAddress 0x1000,
        // VirtualSize 0x200, raw 0x400 ends at 0x1400.
        const std::uint64_t end = std::uint64_t{section.virtualAddress} + std::max(section.virtualSize, section.rawDataSize);
        if (rva < section.virtualAddress || std::uint64_t{rva} + length > end) continue;
        // The first spanning section decides: a writable one fails a ReadOnly read without trying
        // later sections.
        if (sections == Sections::ReadOnly && (section.characteristics & sectionMemoryWrite) != 0) return false;
        // Empty when any byte lies past the section's raw data (bytes the loader zero-fills are not read).
        std::span<const std::byte> bytes = image->bytesAtRva(rva, length);
        if (bytes.size() != output.size()) return false;
        std::memcpy(output.data(), bytes.data(), bytes.size());
        return true;
    }
    return false;
}

} // namespace crashreporter
