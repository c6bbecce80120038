#include "receiver/processing/search_terms.h"

#include <unordered_set>

namespace crashreporter {

std::string foldAsciiCase(std::string_view text) {
    std::string folded(text);
    for (char& c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return folded;
}

namespace {

// Lines of a search text; a line break inside a name would split it, so names
// carry none (they are cut at the first control byte).
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> found;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty()) found.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return found;
}

std::string searchName(std::string_view name) {
    std::size_t end = 0;
    while (end < name.size() && end < maxSearchNameBytes && static_cast<unsigned char>(name[end]) >= 0x20) ++end;
    // Cut between UTF-8 characters: a continuation byte is 10xxxxxx.
    if (end < name.size())
        while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return foldAsciiCase(name.substr(0, end));
}

} // namespace

std::string mergeSearchTerms(std::string_view existing, std::string_view added, std::size_t maxBytes) {
    std::string merged(existing.substr(0, std::min(existing.size(), maxBytes)));
    std::unordered_set<std::string_view> known;
    for (std::string_view line : lines(existing)) known.insert(line);
    std::vector<std::string_view> addedLines = lines(added);
    for (std::string_view line : addedLines) {
        if (known.count(line)) continue;
        std::size_t needed = line.size() + (merged.empty() ? 0 : 1);
        if (merged.size() + needed > maxBytes) continue;
        if (!merged.empty()) merged += '\n';
        merged += line;
        known.insert(line);
    }
    return merged;
}

std::string frameSearchTerms(const std::vector<ReportFrame>& frames) {
    std::string names;
    auto add = [&](std::string_view name) {
        std::string folded = searchName(name);
        if (!folded.empty()) names = mergeSearchTerms(names, folded, maxSearchTextBytes);
    };
    for (std::size_t i = 0; i < frames.size() && i < searchFramesRead; ++i) {
        const ReportFrame& frame = frames[i];
        for (const InlinedCall& call : frame.inlined) {
            add(call.function);
            add(call.file);
        }
        add(frame.function);
        add(frame.module);
        add(frame.file);
    }
    return names;
}

} // namespace crashreporter
