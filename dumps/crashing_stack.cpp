#include "dumps/crashing_stack.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>

namespace crashreporter {

CrashingStackMarks markModulesOnCrashingStack(const MinidumpFacts& facts, const MinidumpSource& dump) {
    CrashingStackMarks marks;
    marks.onStack.assign(facts.modules.size(), false);
    std::vector<bool>& onStack = marks.onStack;
    if (facts.crash != CrashRecord::Stack || facts.modules.empty()) return marks;

    // Modules by base, so each stack word is placed with a binary search.
    std::vector<std::size_t> byBase(facts.modules.size());
    std::iota(byBase.begin(), byBase.end(), 0);
    std::sort(byBase.begin(), byBase.end(),
              [&](std::size_t a, std::size_t b) { return facts.modules[a].base < facts.modules[b].base; });

    // The largest image end among the modules up to each position: walking back from
    // the word stops at the first position below which no image reaches the word.
    std::vector<std::uint64_t> reach(byBase.size());
    std::uint64_t farthest = 0;
    for (std::size_t k = 0; k < byBase.size(); ++k) {
        const MinidumpModuleRecord& module = facts.modules[byBase[k]];
        bool wraps = module.base + module.size < module.base;
        reach[k] = farthest = std::max(farthest, wraps ? ~std::uint64_t{0} : module.base + module.size);
    }
    // Real images do not overlap, so the walk looks at one module; a damaged dump
    // with thousands of overlapping images is bounded by this many a word.
    constexpr std::size_t overlapsLookedAt = 64;

    auto mark = [&](std::uint64_t word) {
        auto after = std::upper_bound(byBase.begin(), byBase.end(), word,
                                      [&](std::uint64_t value, std::size_t i) { return value < facts.modules[i].base; });
        std::size_t k = static_cast<std::size_t>(after - byBase.begin());
        std::size_t looked = 0;
        for (; k > 0 && looked < overlapsLookedAt && reach[k - 1] > word; ++looked) {
            --k;
            const MinidumpModuleRecord& module = facts.modules[byBase[k]];
            bool wraps = module.base + module.size < module.base;
            if (module.base != 0 && !wraps && word - module.base < module.size) onStack[byBase[k]] = true;
        }
        if (looked == overlapsLookedAt && k > 0 && reach[k - 1] > word) marks.complete = false;
    };

    std::array<std::byte, 64 * 1024> piece;
    unsigned width = facts.pointerWidth;
    std::uint64_t wholeWords = facts.stackSize / width * width;
    for (std::uint64_t done = 0; done < wholeWords;) {
        std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(wholeWords - done, piece.size()));
        if (!dump.read(facts.stackRva + done, std::span(piece.data(), length))) {
            marks.complete = false;
            break;
        }
        for (std::size_t offset = 0; offset + width <= length; offset += width) {
            std::uint64_t word = 0;
            for (unsigned i = width; i-- > 0;) word = (word << 8) | std::to_integer<std::uint64_t>(piece[offset + i]);
            mark(word);
        }
        done += length;
    }
    return marks;
}

std::vector<bool> modulesOnCrashingStack(const MinidumpFacts& facts, const MinidumpSource& dump) {
    return markModulesOnCrashingStack(facts, dump).onStack;
}

} // namespace crashreporter
