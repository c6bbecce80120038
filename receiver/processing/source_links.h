// Links from a frame's source file to where makers keep the source online.
// Two ways, the first that gives a link wins:
//   - the PDB's source-link map (its "sourcelink" named stream, as linkers write
//     it: {"documents": {"C:\\src\\*": "https://host/repo/<commit>/*"}}), read
//     when processing names the frame;
//   - the receiver's "sourceLinks" setting: rules {prefix, url}, where url is a
//     template with {path} (the file's path after the prefix, '/' separated),
//     {line} and {version} (the crash's product version).
// Only http:// and https:// links are made. Pure over texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "receiver/processing/crash_report.h"

namespace crashreporter {

struct SourceLinkRule {
    std::string prefix; // matched against the file's path, ASCII case ignored, '\\' and '/' alike
    std::string url;    // template with {path}, {line}, {version}
};

inline constexpr std::size_t maxSourceLinkRules = 64;

// Why a rule cannot be used ("the url must start with http:// or https://"…); empty when it can.
std::string sourceLinkRuleProblem(const SourceLinkRule& rule);

// The link for a file and line by the first rule whose prefix matches; empty when none does.
std::string sourceLinkUrl(const std::vector<SourceLinkRule>& rules, std::string_view file, std::uint32_t line,
                          std::string_view version);

// A PDB's source-link map. Its JSON is read up to maxSourceLinkMapBytes and
// maxSourceLinkMapEntries; entries whose link is not http:// or https:// are left out.
inline constexpr std::size_t maxSourceLinkMapBytes = 1 << 20;
inline constexpr std::size_t maxSourceLinkMapEntries = 1000;
class SourceLinkMap {
public:
    // Nothing when the text is not a map with documents.
    static std::optional<SourceLinkMap> parse(std::string_view json);
    // The link for a file: an entry ending in '*' matches the paths it starts
    // (the longest such wins) and its link's '*' takes the rest with '/'
    // separators; another entry matches its path only. Empty when none matches.
    std::string urlFor(std::string_view file) const;

private:
    std::vector<std::pair<std::string, std::string>> documents_; // path pattern, link
};

// Gives each frame of the report (every thread's, and their files only) the
// link the rules make, where processing found none in a PDB.
void applySourceLinks(CrashReport& report, const std::vector<SourceLinkRule>& rules, std::string_view version);

} // namespace crashreporter
