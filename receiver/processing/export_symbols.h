// Function names from a binary's export table, for modules whose PDB the store
// lacks (Wine's system DLLs have none; Windows' are only on symbol servers).
// An export names an address only where it cannot be a neighbour's name:
//   - the export is the start of the .pdata function (followed to its primary
//     entry through chained unwind info) that holds the address; or
//   - the address lies in no .pdata function (a leaf), and the export is the
//     nearest one below it, with no .pdata function between the two.
// Anything else (an internal function between exports) stays unnamed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "receiver/processing/pe_image.h"

namespace crashreporter {

struct ExportedFunction {
    std::string name;
    std::uint32_t offset = 0; // from the function's start
};

class ExportSymbols {
public:
    // Reads the image's export table once; the image must outlive this object.
    explicit ExportSymbols(const PeImage& image);

    std::optional<ExportedFunction> lookup(std::uint32_t rva) const;

private:
    // The first RVA of the function that the .pdata entry holding `rva` is part of.
    std::optional<std::uint32_t> functionStart(std::uint32_t rva) const;

    const PeImage& image_;
    std::vector<PeExport> exports_; // sorted by RVA, the preferred name first at each RVA
};

} // namespace crashreporter
