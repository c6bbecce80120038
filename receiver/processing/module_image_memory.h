// The crashed process's image memory as the stored binaries hold it. A normal
// minidump saves the threads' stacks, not the modules' images, so what the
// compiler laid out in an image (an unhandled C++ exception's ThrowInfo chain in
// .rdata, for one) is read from the maker's binary instead: each section placed
// at the module's base from the dump's module list. Only a binary that is the
// build the dump recorded is read, and every read is bounded by its section.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "receiver/processing/minidump_threads.h"
#include "receiver/processing/pe_image.h"
#include "receiver/processing/stack_walker.h"

namespace crashreporter {

// True when the stored image is the build the dump's module record names:
// same SizeOfImage, and same TimeDateStamp when the record has one.
bool isBuildOf(const PeImage& image, const DumpModule& module);

class ModuleImageMemory {
public:
    enum class Sections {
        ReadOnly, // sections the loader maps without write access: what the process cannot have changed
        All,      // every section, writable ones as the file holds them (their values at load)
    };

    // `modules` and what `binaries` gives must outlive this.
    ModuleImageMemory(const std::vector<DumpModule>& modules, ModuleImageLookup binaries);

    // Copies the bytes at `address` into `output`: false unless one module's
    // stored binary holds them all in one section of the kind asked for.
    bool read(std::uint64_t address, std::span<std::byte> output, Sections sections) const;

private:
    const PeImage* imageOf(std::size_t module) const;
    const std::vector<DumpModule>& modules_;
    ModuleImageLookup binaries_;
    mutable std::map<std::size_t, std::optional<PeImage>> parsed_; // each binary parsed once
    mutable std::optional<std::size_t> lastModule_;                // reads come in runs at one module
};

} // namespace crashreporter
