/*
 * Handles a group's triage from path to page. triageFormPath recognises a POST path and its
 * action; applyTriageForm reads and checks that action's field, passes a TriageRequest to
 * CrashIndex::triageGroup and maps each index failure or outcome to a status with a notice or log
 * text; triageSectionHtml draws the forms that post back to those paths, plus the history.
 * groupHistoryJson gives the same history as JSON. The names in triageActions and the form field
 * names tie the HTML to what the parser and applier accept.
 */
#include "receiver/pages/triage_forms.h"

#include <array>

#include "json/json_writer.h"
#include "receiver/index/dotted_version.h"
#include "receiver/pages/fixed_form.h"
#include "receiver/pages/html_text.h"

namespace crashreporter {
namespace {

// The only actions triageFormPath accepts; applyTriageForm reads a field only for "fixed" and
// "merge", the others carry none.
constexpr std::array<std::string_view, 5> triageActions = {"fixed", "merge", "unmerge", "ignore", "unignore"};

// A group id as a form or path gives it: 1 to 18 digits, not 0.
std::optional<std::int64_t> groupIdText(std::string_view text) {
    // At most 18 digits keeps the value below 10^18, inside int64_t, so the loop cannot overflow;
    // leading zeros pass, "007" giving 7.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::int64_t id = 0;
    for (char c : text) id = id * 10 + (c - '0');
    // 0 is refused, as the fields here treat 0 as no group (mergedInto, emptiedInto, into).
    if (id == 0) return std::nullopt;
    return id;
}

std::string groupLink(std::int64_t id, const std::string& actionQuery) {
    // The whole href, query included, is escaped, so an actionQuery containing & stays a valid
    // attribute.
    return "<a href=\"" + escapeHtml("/group/" + std::to_string(id) + actionQuery) + "\">group " + std::to_string(id) +
           "</a>";
}

std::string form(const std::string& id, std::int64_t groupId, std::string_view action, const std::string& actionQuery,
                 const std::string& antiForgery, const std::string& fieldsHtml, const std::string& buttonText) {
    // Posts to /group/<id>/<action> plus actionQuery, the shape triageFormPath parses, with the
    // anti-forgery value hidden; id, fieldsHtml and buttonText go in as given, so callers pass
    // fixed or already escaped text.
    return "<form id=\"" + id + "\" class=\"filters\" method=\"post\" action=\"" +
           escapeHtml("/group/" + std::to_string(groupId) + "/" + std::string(action) + actionQuery) + "\">" +
           fieldsHtml + "<input type=\"hidden\" name=\"" + std::string(antiForgeryField) + "\" value=\"" +
           escapeHtml(antiForgery) + "\"><button type=\"submit\">" + buttonText + "</button></form>\n";
}

std::string historyLineHtml(const GroupHistoryEntry& entry, const std::string& actionQuery) {
    std::string what;
    // An action outside the five known ones is still shown, escaped and cut to 64 bytes.
    if (entry.action == "fixed") what = "marked it fixed in " + escapeHtmlCut(entry.version, 64);
    else if (entry.action == "merge") what = "merged it into " + groupLink(entry.into, actionQuery);
    else if (entry.action == "unmerge") what = "unmerged it from " + groupLink(entry.into, actionQuery);
    else if (entry.action == "ignore") what = "ignored it";
    else if (entry.action == "unignore") what = "stopped ignoring it";
    else what = escapeHtmlCut(entry.action, 64);
    // An empty user shows as "(unknown)".
    std::string user = entry.user.empty() ? "<span class=\"muted\">(unknown)</span>" : escapeHtmlCut(entry.user, 64);
    return "<li><span class=\"time\">" + utcTimeText(entry.timeMs) + " UTC</span> <span class=\"user\">" + user +
           "</span> " + what + "</li>\n";
}

} // namespace

std::optional<TriagePath> triageFormPath(std::string_view path) {
    constexpr std::string_view prefix = "/group/";
    if (path.substr(0, prefix.size()) != prefix) return std::nullopt;
    path.remove_prefix(prefix.size());
    // The id ends at the first slash and all after it is the action, so "/group/12/merge" gives
    // {12, "merge"} while "/group/12/merge/x" matches no action and is refused.
    std::size_t slash = path.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto id = groupIdText(path.substr(0, slash));
    std::string_view action = path.substr(slash + 1);
    if (!id) return std::nullopt;
    for (std::string_view known : triageActions)
        if (action == known) return TriagePath{*id, std::string(action)};
    return std::nullopt;
}

TriageFormAnswer applyTriageForm(CrashIndex& index, const TriagePath& path, std::string_view body,
                                 const std::string& user, std::int64_t nowMs) {
    TriageFormAnswer answer;
    TriageRequest request;
    request.groupId = path.groupId;
    request.action = path.action;
    request.user = user;
    request.nowMs = nowMs;
    if (path.action == "fixed") {
        // A missing field reads as empty text and goes through the same version check.
        std::string typed = urlEncodedField(body, fixedVersionField).value_or("");
        auto version = parseFixedInVersion(typed);
        if (!version) {
            answer.status = 400;
            // The typed text is cut to 64 bytes for the notice.
            answer.notice = "Not marked: \"" + std::string(cutText(typed, 64)) +
                            "\" is not a version. Give dotted numbers like the versions this group has seen, such "
                            "as 1.1.0 (a leading v is dropped).";
            return answer;
        }
        // The index gets the parsed version, not the typed text, and the log line uses it too.
        request.version = *version;
    } else if (path.action == "merge") {
        std::string typed = urlEncodedField(body, mergeIntoField).value_or("");
        std::string_view trimmed = typed;
        // One leading '#' is dropped, so "#42" and "42" both name group 42.
        if (!trimmed.empty() && trimmed.front() == '#') trimmed.remove_prefix(1);
        auto into = groupIdText(trimmed);
        if (!into) {
            answer.status = 400;
            answer.notice = "Not merged: give the number of the group to merge into.";
            return answer;
        }
        request.into = *into;
    }
    auto result = index.triageGroup(request);
    if (!result) {
        // Only an unavailable index gives 503; any other index error is 500, and its text goes to
        // failure for the log, not to the page.
        answer.status = result.kind == IndexError::Unavailable ? 503 : 500;
        answer.failure = "triage failed: " + result.error;
        return answer;
    }
    // The status keeps its default 303 only when the outcome is Done.
    switch (result->outcome) {
    case TriageOutcome::NoGroup:
        answer.status = 404;
        answer.notice = "No crash group with this id.";
        return answer;
    case TriageOutcome::Refused:
        answer.status = 400;
        answer.notice = "Not changed: " + result->reason + ".";
        return answer;
    case TriageOutcome::Done:
        break;
    }
    // The log line reads like "fixed in 1.1.0" or "merge group 42"; a group is added whenever the
    // index reports a nonzero into, whatever the action.
    answer.logged = path.action;
    if (path.action == "fixed") answer.logged += " in " + request.version;
    if (result->into != 0) answer.logged += " group " + std::to_string(result->into);
    return answer;
}

std::string triageSectionHtml(const CrashGroup& group, const std::vector<GroupHistoryEntry>& history,
                              const std::string& actionQuery, const std::string& antiForgery) {
    std::string html = "<section id=\"triage\">\n";
    // A merged group shows only the merge line; the emptied line also needs the group to have no
    // crashes left.
    if (group.mergedInto != 0) {
        html += "<p id=\"merged-into\"><strong>This group is merged into " + groupLink(group.mergedInto, actionQuery) +
                "</strong>: its crashes, and later ones with its signature, are counted there.</p>\n";
    } else if (group.emptiedInto != 0 && group.crashes == 0) {
        html += "<p id=\"emptied-into\"><strong>This group was emptied into " +
                groupLink(group.emptiedInto, actionQuery) +
                "</strong>: its crashes moved there once their symbols came.</p>\n";
    }
    // The versions seen fill the datalist the fixed-in input names by id "seen-versions", each cut
    // to 64 bytes.
    std::string versions = "<datalist id=\"seen-versions\">";
    for (const VersionCount& version : group.versions)
        versions += "<option value=\"" + escapeHtml(cutText(version.version, 64)) + "\">";
    versions += "</datalist>";
    // The input is prefilled with the current fixedIn and shows lastVersion as its placeholder.
    html += form("fixed-form", group.id, "fixed", actionQuery, antiForgery,
                 "<label>Fixed in version <input name=\"" + std::string(fixedVersionField) +
                     "\" required maxlength=\"" + std::to_string(maxFixedInBytes + 8) +
                     "\" list=\"seen-versions\" value=\"" + escapeHtml(cutText(group.fixedIn, 64)) +
                     "\" placeholder=\"" + escapeHtmlCut(group.lastVersion, 64) + "\"></label>" + versions,
                 "Mark fixed");
    html += "<p class=\"muted\">A later crash from this version or after it marks the group regressed.</p>\n";
    // A merged group is offered only Unmerge, any other only Merge; likewise an ignored group gets
    // Stop ignoring and others Ignore.
    if (group.mergedInto != 0) {
        html += form("unmerge-form", group.id, "unmerge", actionQuery, antiForgery, "", "Unmerge");
    } else {
        html += form("merge-form", group.id, "merge", actionQuery, antiForgery,
                     "<label>Merge into group <input name=\"" + std::string(mergeIntoField) +
                         "\" required maxlength=\"20\" inputmode=\"numeric\" size=\"8\"></label>",
                     "Merge");
    }
    html += group.ignored ? form("unignore-form", group.id, "unignore", actionQuery, antiForgery, "", "Stop ignoring")
                          : form("ignore-form", group.id, "ignore", actionQuery, antiForgery, "", "Ignore");
    html += "<h2>History</h2>\n";
    if (history.empty()) {
        html += "<p id=\"history-empty\" class=\"muted\">Nothing was done to this group yet.</p>\n";
    } else {
        html += "<ol id=\"history\">\n";
        for (const GroupHistoryEntry& entry : history) html += historyLineHtml(entry, actionQuery);
        html += "</ol>\n";
    }
    html += "</section>\n";
    return html;
}

std::string groupHistoryJson(const std::vector<GroupHistoryEntry>& history) {
    std::string json = "[";
    for (const GroupHistoryEntry& entry : history) {
        // A comma goes before every entry but the first, the only time json is just "[".
        if (json.size() > 1) json += ',';
        json += "{\"user\":";
        writeJsonString(json, validUtf8Text(entry.user));
        json += ",\"action\":";
        writeJsonString(json, validUtf8Text(entry.action));
        // A "fixed" entry carries version and never into; any other carries into only when
        // nonzero, so ignore entries have neither.
        if (entry.action == "fixed") {
            json += ",\"version\":";
            writeJsonString(json, validUtf8Text(entry.version));
        } else if (entry.into != 0) {
            json += ",\"into\":" + std::to_string(entry.into);
        }
        json += ",\"time\":" + std::to_string(entry.timeMs) + "}";
    }
    return json + "]";
}

} // namespace crashreporter
