/*
 * Builds the JSON answers of the crash API: a page of groups, one group with its OS versions,
 * crashes and history, and one crash with its processing state and report. Each answer is written
 * into a single string through JsonObject, which writes keys in call order and places the commas
 * itself. Nested arrays are built in strings of their own, with a comma before every item but the
 * first, and are then put in whole with raw(). Text values are made valid UTF-8 first, while raw
 * values go in unchanged, so they must already be JSON. A crash without a report still gets every
 * array and text key, filled with empty values.
 */
#include "receiver/pages/crash_api.h"

#include "json/json_writer.h"
#include "receiver/pages/crash_pages.h"
#include "receiver/pages/html_text.h"

namespace crashreporter {
namespace {

// Appends to a string it does not own, so that string must outlive it; the constructor writes the
// opening brace at once, and close() must be called exactly once, after the last field, because
// nothing else closes the object.
class JsonObject {
public:
    explicit JsonObject(std::string& output) : output_(output) { output_ += '{'; }
    void text(std::string_view name, std::string_view value) {
        key(name);
        // Invalid UTF-8 is replaced through validUtf8Text so the JSON string written is always
        // UTF-8 text; valid input is copied unchanged.
        writeJsonString(output_, isValidUtf8(value) ? std::string(value) : validUtf8Text(value));
    }
    void boolean(std::string_view name, bool value) {
        key(name);
        output_ += value ? "true" : "false";
    }
    void number(std::string_view name, std::int64_t value) {
        key(name);
        output_ += std::to_string(value);
    }
    // The value is inserted without any check, so the caller must pass complete, valid JSON such
    // as "null" or an array built beforehand.
    void raw(std::string_view name, std::string_view json) {
        key(name);
        output_ += json;
    }
    void close() { output_ += '}'; }

private:
    void key(std::string_view name) {
        // first_ is per object, so a nested JsonObject written into another string keeps its own
        // comma state.
        if (!first_) output_ += ',';
        first_ = false;
        writeJsonString(output_, name);
        output_ += ':';
    }
    std::string& output_;
    bool first_ = true;
};

// The state shown to makers: a job being run is still pending for them.
std::string publicState(const std::string& state) {
    // Only "running" is renamed; every other state, including an empty one, passes through as
    // stored.
    return state == "running" ? "pending" : state;
}

void writeGroupJson(std::string& output, const CrashGroup& group) {
    JsonObject object(output);
    object.number("id", group.id);
    object.text("product", group.product);
    object.text("signature", group.signature);
    object.text("state", group.state);
    object.number("crashes", group.crashes);
    object.number("uploads", group.arrivals);
    object.text("firstVersion", group.firstVersion);
    object.number("firstSeen", group.firstSeenMs);
    object.text("lastVersion", group.lastVersion);
    object.number("lastSeen", group.lastSeenMs);
    object.text("fixedIn", group.fixedIn);
    object.text("regressedIn", group.regressedIn);
    // In a list ordered by sort=top24h|top7d|top30d: its crashes in that window.
    object.number("recentCrashes", group.recentCrashes);
    object.boolean("ignored", group.ignored);
    // Both keys are left out rather than written as 0: mergedInto whenever it is 0, and
    // emptiedInto unless the group has no crashes left.
    if (group.mergedInto != 0) object.number("mergedInto", group.mergedInto);
    if (group.emptiedInto != 0 && group.crashes == 0) object.number("emptiedInto", group.emptiedInto);
    std::string versions = "[";
    for (const VersionCount& version : group.versions) {
        // A size above 1 means something already follows the opening bracket, so this item needs a
        // comma before it.
        if (versions.size() > 1) versions += ',';
        JsonObject item(versions);
        item.text("version", version.version);
        item.number("crashes", version.crashes);
        item.number("uploads", version.arrivals);
        item.close();
    }
    versions += ']';
    object.raw("versions", versions);
    object.close();
}

// The crash as a debugger shows it: registers, stack memory and modules (crash_report.h).
void writeDebuggerViewJson(JsonObject& root, const std::optional<CrashReport>& report,
                           const std::vector<std::string>& fetchingSymbols) {
    std::string registers, stack, modules;
    // Without a report the writers get empty lists or nullopt, so the registers, stackMemory and
    // modules keys are still written.
    writeRegistersJson(registers, report ? report->registers : std::vector<ReportRegister>{});
    writeStackMemoryJson(stack, report ? report->stackMemory : std::nullopt);
    writeModulesJson(modules, report ? report->modules : std::vector<ReportModule>{}, fetchingSymbols);
    root.raw("registers", registers);
    root.raw("stackMemory", stack);
    root.raw("modules", modules);
}

} // namespace

std::string groupsApiJson(const GroupPage& page, std::int64_t pageNumber) {
    std::string output;
    JsonObject root(output);
    root.number("page", pageNumber);
    root.number("pageSize", groupPageSize);
    root.number("total", page.total);
    std::string groups = "[";
    for (const CrashGroup& group : page.groups) {
        if (groups.size() > 1) groups += ',';
        writeGroupJson(groups, group);
    }
    groups += ']';
    root.raw("groups", groups);
    root.close();
    return output;
}

std::string groupApiJson(const CrashGroup& group, const std::vector<NamedCount>& osVersions, const CrashPage& crashes,
                         std::int64_t pageNumber, const std::string& historyJson) {
    std::string output;
    JsonObject root(output);
    std::string groupJson;
    writeGroupJson(groupJson, group);
    root.raw("group", groupJson);
    std::string systems = "[";
    for (const NamedCount& os : osVersions) {
        if (systems.size() > 1) systems += ',';
        JsonObject item(systems);
        item.text("osVersion", os.name);
        item.number("crashes", os.count);
        item.close();
    }
    systems += ']';
    root.raw("osVersions", systems);
    root.number("page", pageNumber);
    root.number("pageSize", groupPageSize);
    root.number("total", crashes.total);
    std::string list = "[";
    for (const StoredCrash& crash : crashes.crashes) {
        if (list.size() > 1) list += ',';
        JsonObject item(list);
        item.text("sha256", crash.sha256);
        item.text("version", crash.version);
        item.text("osVersion", crash.osVersion);
        item.number("firstReceivedMs", crash.firstReceivedMs);
        item.number("lastReceivedMs", crash.lastReceivedMs);
        item.number("arrivals", crash.arrivals);
        item.boolean("purged", crash.purged);
        // The link is built from the crash's key alone, pointing at that crash's own API answer.
        item.text("link", "/api/crash/" + crash.sha256);
        item.close();
    }
    list += ']';
    root.raw("crashes", list);
    // The history arrives as finished JSON from the caller and is inserted as it is.
    root.raw("history", historyJson);
    root.close();
    return output;
}

std::string crashApiJson(const StoredCrash& crash, const ProcessingStatus& status,
                         const std::optional<CrashReport>& report, const std::vector<std::string>& fetchingSymbols) {
    std::string output;
    JsonObject root(output);
    root.text("sha256", crash.sha256);
    root.text("product", crash.product);
    root.text("platform", crash.platform);
    root.text("version", crash.version);
    root.text("osVersion", crash.osVersion);
    root.text("dumpName", crash.dumpName);
    root.number("dumpSize", static_cast<std::int64_t>(crash.dumpSize));
    if (crash.hasException) {
        std::string exception;
        JsonObject fields(exception);
        fields.text("code", hexNumber(crash.exceptionCode, 8));
        // exceptionCodeText gives "0xC0000005 EXCEPTION_ACCESS_VIOLATION" for a known code.
        std::string described = exceptionCodeText(crash.exceptionCode);
        // The name is whatever follows the first space: "0xC0000005 EXCEPTION_ACCESS_VIOLATION"
        // gives "EXCEPTION_ACCESS_VIOLATION", and a text with no space, such as a bare number,
        // gives an empty name.
        auto space = described.find(' ');
        fields.text("name", space == std::string::npos ? std::string() : described.substr(space + 1));
        fields.text("address", hexAddress(crash.exceptionAddress));
        // The crash in words, once processing has read the exception record.
        fields.text("description", report ? report->exceptionDescription : std::string());
        fields.close();
        root.raw("exception", exception);
    } else {
        // Without a recorded exception the key still appears, holding JSON null rather than an
        // object.
        root.raw("exception", "null");
    }
    std::string capturedBy;
    writeCapturedByJson(capturedBy, report ? report->capturedBy : std::nullopt);
    root.raw("capturedBy", capturedBy);
    root.text("faultingModule", crash.moduleName);
    root.number("groupId", crash.groupId);
    root.text("signature", crash.signature);
    root.boolean("purged", crash.purged);
    root.number("arrivals", crash.arrivals);
    root.number("firstReceivedMs", crash.firstReceivedMs);
    root.number("lastReceivedMs", crash.lastReceivedMs);
    root.text("state", publicState(status.state));
    root.text("reason", status.reason);

    std::string frames, missing;
    writeFramesJson(frames, report ? report->frames : std::vector<ReportFrame>{});
    writeMissingSymbolsJson(missing, report ? report->missingSymbols : std::vector<MissingSymbolFile>{});
    root.raw("frames", frames);
    root.raw("missingSymbols", missing);
    std::string threads = "[]";
    if (report) {
        // The "[]" default is kept only when there is no report; otherwise it is emptied first so
        // that only the writer's output remains.
        threads.clear();
        writeThreadsJson(threads, *report);
    }
    root.raw("threads", threads);
    root.text("walkEnding", report ? report->walkEnding : std::string());
    writeDebuggerViewJson(root, report, fetchingSymbols);
    // Both counts are 0 when there is no report, so clients always find numbers here.
    root.number("framesLeftOut", report ? static_cast<std::int64_t>(report->framesLeftOut) : 0);
    root.number("framesLeftOutAfter", report ? static_cast<std::int64_t>(report->framesLeftOutAfter) : 0);
    std::string fetching = "[";
    for (const std::string& key : fetchingSymbols) {
        if (fetching.size() > 1) fetching += ',';
        // Keys are always passed through validUtf8Text here, unlike JsonObject::text, which
        // converts only invalid input.
        writeJsonString(fetching, validUtf8Text(key));
    }
    root.raw("fetchingSymbols", fetching + "]");
    root.close();
    return output;
}

} // namespace crashreporter
