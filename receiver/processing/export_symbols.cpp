#include "receiver/processing/export_symbols.h"

#include <algorithm>

namespace crashreporter {
namespace {

// Chained unwind info is followed this deep to find a function's primary entry.
constexpr int maxChainDepth = 32;

} // namespace

ExportSymbols::ExportSymbols(const PeImage& image) : image_(image), exports_(image.exports()) {}

std::optional<std::uint32_t> ExportSymbols::functionStart(std::uint32_t rva) const {
    auto function = image_.findRuntimeFunction(rva);
    if (!function) return std::nullopt;
    // A function split into parts (UNW_FLAG_CHAININFO) starts where its primary entry does.
    for (int depth = 0; depth < maxChainDepth; ++depth) {
        auto info = image_.unwindInfo(*function);
        if (!info || !info->chained) break;
        function = *info->chained;
    }
    return function->beginAddress;
}

std::optional<ExportedFunction> ExportSymbols::lookup(std::uint32_t rva) const {
    if (exports_.empty()) return std::nullopt;
    auto byRva = [](const PeExport& entry, std::uint32_t value) { return entry.rva < value; };
    if (auto start = functionStart(rva)) {
        auto found = std::lower_bound(exports_.begin(), exports_.end(), *start, byRva);
        if (found == exports_.end() || found->rva != *start || found->name.empty()) return std::nullopt;
        return ExportedFunction{found->name, rva - *start};
    }
    // Without sound unwind data nothing tells a leaf from an internal function.
    if (image_.runtimeFunctionCount() == 0) return std::nullopt;
    // A leaf: the nearest export at or below, when no .pdata function lies between them.
    auto above = std::upper_bound(exports_.begin(), exports_.end(), rva,
                                  [](std::uint32_t value, const PeExport& entry) { return value < entry.rva; });
    if (above == exports_.begin()) return std::nullopt;
    const std::uint32_t exportRva = std::prev(above)->rva;
    // The first export at that RVA carries the preferred name.
    auto first = std::lower_bound(exports_.begin(), exports_.end(), exportRva, byRva);
    if (first->name.empty()) return std::nullopt; // an ordinal-only export is the nearest: no name
    const std::size_t next = image_.firstRuntimeFunctionEndingAbove(exportRva);
    if (next < image_.runtimeFunctionCount() && image_.runtimeFunction(next).beginAddress <= rva) return std::nullopt;
    // Only code is named: an export of data, or an address past the code, is not a function.
    if (!image_.isExecutable(exportRva) || !image_.isExecutable(rva)) return std::nullopt;
    return ExportedFunction{first->name, rva - exportRva};
}

} // namespace crashreporter
