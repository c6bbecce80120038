#include "dumps/crashing_stack.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>

namespace crashreporter {

std::vector<bool> modulesOnCrashingStack(const MinidumpFacts& facts, const MinidumpSource& dump) {
    std::vector<bool> onStack(facts.modules.size(), false);
    if (facts.crash != CrashRecord::Stack || facts.modules.empty()) return onStack;

    // Modules by base, so each stack word is placed with a binary search.
    std::vector<std::size_t> byBase(facts.modules.size());
    std::iota(byBase.begin(), byBase.end(), 0);
    std::sort(byBase.begin(), byBase.end(),
              [&](std::size_t a, std::size_t b) { return facts.modules[a].base < facts.modules[b].base; });

    auto mark = [&](std::uint64_t word) {
        auto after = std::upper_bound(byBase.begin(), byBase.end(), word,
                                      [&](std::uint64_t value, std::size_t i) { return value < facts.modules[i].base; });
        // Images may overlap in a damaged dump: look back over every module starting at or below the word.
        for (auto it = after; it != byBase.begin();) {
            const MinidumpModuleRecord& module = facts.modules[*--it];
            if (module.base != 0 && word - module.base < module.size) onStack[*it] = true;
            if (word - module.base >= (std::uint64_t{1} << 32)) break; // no image is 4 GiB long
        }
    };

    std::array<std::byte, 64 * 1024> piece;
    unsigned width = facts.pointerWidth;
    std::uint64_t wholeWords = facts.stackSize / width * width;
    for (std::uint64_t done = 0; done < wholeWords;) {
        std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(wholeWords - done, piece.size()));
        if (!dump.read(facts.stackRva + done, std::span(piece.data(), length))) break;
        for (std::size_t offset = 0; offset + width <= length; offset += width) {
            std::uint64_t word = 0;
            for (unsigned i = width; i-- > 0;) word = (word << 8) | std::to_integer<std::uint64_t>(piece[offset + i]);
            mark(word);
        }
        done += length;
    }
    return onStack;
}

} // namespace crashreporter
