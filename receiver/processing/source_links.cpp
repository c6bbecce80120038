/*
 * Turns a frame's source file path into a web link, either through rules (a path prefix and a URL
 * template with {path}, {line} and {version}) or through a JSON map whose "documents" pair path
 * patterns with URLs. Paths are matched with ASCII case ignored and '\\' read as '/', and the
 * matched rest is percent-encoded before it enters a URL. applySourceLinks fills the report's and
 * each thread's frames that have no link yet from the rules.
 */
#include "receiver/processing/source_links.h"

#include "json/json_parser.h"
#include "text/ascii_case.h"
#include "text/percent_encoding.h"

namespace crashreporter {
namespace {

// An http:// or https:// link with a host, and no byte that could break out of
// an HTML attribute or a JSON text once escaped (whitespace, controls, quotes, angle brackets).
bool isWebLink(std::string_view url) {
    std::string_view rest;
    if (startsWithIgnoringAsciiCase(url, "http://")) rest = url.substr(7);
    else if (startsWithIgnoringAsciiCase(url, "https://")) rest = url.substr(8);
    else return false;
    if (rest.empty() || rest.front() == '/' || url.size() > 4096) return false;
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '"' || c == '<' || c == '>' || c == '\\') return false;
    return true;
}

char foldPathByte(char c) { return c == '\\' ? '/' : lowerAscii(c); }

// The rest of `path` after `prefix`, compared with ASCII case ignored and '\\' as '/'.
std::optional<std::string_view> afterPrefix(std::string_view path, std::string_view prefix) {
    // An empty prefix matches nothing; path "C:\\Src\\a.cpp" with prefix "c:/src/" gives "a.cpp".
    if (prefix.empty() || path.size() < prefix.size()) return std::nullopt;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (foldPathByte(path[i]) != foldPathByte(prefix[i])) return std::nullopt;
    return path.substr(prefix.size());
}

// A path for a URL: '/' separators, and every byte outside RFC 3986's
// unreserved characters and '/' percent-encoded.
std::string urlPath(std::string_view path) {
    std::string slashed(path);
    for (char& c : slashed)
        if (c == '\\') c = '/';
    return percentEncoded(slashed, "/");
}

void replaceAll(std::string& text, std::string_view name, std::string_view value) {
    // The search resumes after the inserted value, so a value that contains `name` is not expanded
    // again.
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
        text.replace(at, name.size(), value);
}

} // namespace

std::string sourceLinkRuleProblem(const SourceLinkRule& rule) {
    if (rule.prefix.empty()) return "the prefix must not be empty";
    if (!isWebLink(rule.url)) return "the url must be an http:// or https:// link";
    // An empty text means the rule is acceptable.
    return {};
}

std::string sourceLinkUrl(const std::vector<SourceLinkRule>& rules, std::string_view file, std::uint32_t line,
                          std::string_view version) {
    if (file.empty()) return {};
    // The first rule whose prefix matches decides; when its filled URL is not a web link the
    // result is empty and later rules are not tried.
    for (const SourceLinkRule& rule : rules) {
        auto rest = afterPrefix(file, rule.prefix);
        if (!rest) continue;
        while (!rest->empty() && (rest->front() == '/' || rest->front() == '\\')) rest->remove_prefix(1);
        std::string url = rule.url;
        replaceAll(url, "{path}", urlPath(*rest));
        replaceAll(url, "{line}", std::to_string(line));
        replaceAll(url, "{version}", urlPath(version));
        return isWebLink(url) ? url : std::string();
    }
    return {};
}

std::optional<SourceLinkMap> SourceLinkMap::parse(std::string_view json) {
    if (json.size() > maxSourceLinkMapBytes) return std::nullopt;
    bool ok = false;
    JsonValue root = parseJson(json, &ok);
    if (!ok || !root.get("documents").isObject()) return std::nullopt;
    SourceLinkMap map;
    for (const auto& [pattern, link] : root.get("documents").objectValue()) {
        if (map.documents_.size() == maxSourceLinkMapEntries) break;
        // Only non-empty patterns are kept, which urlFor relies on when it reads pattern.back().
        if (!link.isString() || pattern.empty()) continue;
        // The link with its '*' taken by a path must stay a web link.
        std::string example = link.stringValue();
        replaceAll(example, "*", "a");
        if (isWebLink(example)) map.documents_.emplace_back(pattern, link.stringValue());
    }
    return map;
}

std::string SourceLinkMap::urlFor(std::string_view file) const {
    const std::pair<std::string, std::string>* best = nullptr;
    std::string_view bestRest;
    for (const auto& document : documents_) {
        const std::string& pattern = document.first;
        // A lone "*" leaves an empty prefix, which afterPrefix never matches.
        if (pattern.back() == '*') {
            auto rest = afterPrefix(file, std::string_view(pattern).substr(0, pattern.size() - 1));
            // Among wildcard patterns the longest match wins; on a tie the earlier one stays.
            if (rest && (!best || pattern.size() > best->first.size())) {
                best = &document;
                bestRest = *rest;
            }
        } else if (auto rest = afterPrefix(file, pattern); rest && rest->empty()) {
            return document.second;
        }
    }
    if (!best) return {};
    std::string url = best->second;
    auto star = url.find('*');
    // Only the first '*' of the URL takes the encoded rest of the path.
    if (star != std::string::npos) url.replace(star, 1, urlPath(bestRest));
    return url;
}

void applySourceLinks(CrashReport& report, const std::vector<SourceLinkRule>& rules, std::string_view version) {
    if (rules.empty()) return;
    auto apply = [&](std::vector<ReportFrame>& frames) {
        for (ReportFrame& frame : frames)
            if (frame.sourceUrl.empty()) frame.sourceUrl = sourceLinkUrl(rules, frame.file, frame.line, version);
    };
    apply(report.frames);
    for (ReportThread& thread : report.threads) apply(thread.frames);
}

} // namespace crashreporter
