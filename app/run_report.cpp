/*
 * Turns a RunReport into JSON text. JsonText appends straight into one string and tracks a single
 * flag, whether the current object or array is still empty, to decide where commas go.
 * composeRunReport writes the top-level members by hand in key order. writeDumpVerdicts groups the
 * verdicts by dump, and writeUpload writes only the fields that the upload's outcome gives meaning
 * to. utcTimestamp supplies the start and end times, and runReportPath puts the file in the
 * app-data folder.
 */
#include "app/run_report.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "json/json_writer.h"
#include "platform/file_system.h"
#include "platform/known_folders.h"

namespace crashreporter {
namespace {

// Writes JSON text straight into one string: a report can hold thousands of
// entries, and building a tree of values first would cost more than the pass.
// Members are written in alphabetical order, as the JSON writer orders objects.
class JsonText {
public:
    std::string text;

    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    // Opens an object as a named member of the enclosing object.
    void beginObject(std::string_view key) {
        name(key);
        openAfterName('{');
    }
    void beginArray(std::string_view key) {
        name(key);
        openAfterName('[');
    }
    void endArray() { close(']'); }
    // The report is read by tools that insist on UTF-8: a POSIX file name, a
    // registration or an answer holding other bytes gets U+FFFD for them here.
    void member(std::string_view key, std::string_view value) {
        name(key);
        // Invalid UTF-8 is replaced before writing; valid text is written as it is.
        if (isValidUtf8(value)) writeJsonString(text, value);
        else writeJsonString(text, validUtf8Text(value));
    }
    // Without this overload, a string literal would pick the bool overload, because converting a
    // pointer to bool is a standard conversion and wins over the class conversion to string_view.
    void member(std::string_view key, const char* value) { member(key, std::string_view(value)); }
    void member(std::string_view key, bool value) {
        name(key);
        text += value ? "true" : "false";
    }
    void member(std::string_view key, double value) {
        name(key);
        writeJsonNumber(text, value);
    }
    void pathMember(std::string_view key, const std::filesystem::path& value) { member(key, utf8PathText(value)); }

private:
    // A comma before every member or element but the first of its object or array.
    void comma() {
        // After any member, element or closed child, the flag is false, so the next entry gets a
        // comma first. For example, [{"a":1},{"b":2}] gets its comma before the second object.
        if (!empty_) text += ',';
        empty_ = false;
    }
    void name(std::string_view key) {
        comma();
        writeJsonString(text, key);
        text += ':';
    }
    void open(char bracket) { // an element of an array, or the root
        comma();
        openAfterName(bracket);
    }
    void openAfterName(char bracket) {
        text += bracket;
        // A freshly opened container is empty, so its first entry gets no comma.
        empty_ = true;
    }
    void close(char bracket) {
        text += bracket;
        // Once closed, the child counts as an entry of its parent, so one flag is enough for any
        // nesting.
        empty_ = false;
    }
    bool empty_ = true;
};

// JSON numbers are written as doubles, which hold integers exactly up to 2^53.
double count(std::uint64_t value) { return static_cast<double>(value); }

// The verdicts grouped by dump, in discovery order, each dump's in registration order.
void writeDumpVerdicts(JsonText& json, const RunReport& report) {
    std::vector<const DumpVerdictEntry*> order;
    order.reserve(report.verdicts.size());
    for (const DumpVerdictEntry& verdict : report.verdicts) order.push_back(&verdict);
    // Orders entries by dump index, then by registration; stable_sort keeps report order among
    // equal pairs.
    std::stable_sort(order.begin(), order.end(), [](const DumpVerdictEntry* a, const DumpVerdictEntry* b) {
        return a->dump != b->dump ? a->dump < b->dump : a->registration < b->registration;
    });
    json.beginArray("dumpVerdicts");
    for (std::size_t i = 0; i < order.size(); ++i) {
        // A change of dump index closes the previous group's "verdicts" array and object, then
        // opens a new group.
        if (i == 0 || order[i]->dump != order[i - 1]->dump) {
            if (i > 0) {
                json.endArray();
                json.endObject();
            }
            json.beginObject();
            json.member("dump", report.dumpTextOf(*order[i]));
            json.beginArray("verdicts");
        }
        const DumpVerdictEntry& verdict = *order[i];
        json.beginObject();
        json.member("involved", verdict.involved);
        if (!verdict.modulePath.empty()) json.member("module", verdict.modulePath);
        json.member("pluginID", report.pluginIDOf(verdict));
        json.member("reason", verdict.reason);
        if (!verdict.pluginVersion.empty()) json.member("version", verdict.pluginVersion);
        json.endObject();
    }
    // The last group is closed only if there was one; with no verdicts, the result is an empty
    // array.
    if (!order.empty()) {
        json.endArray();
        json.endObject();
    }
    json.endArray();
}

void writeUpload(JsonText& json, const UploadEntry& upload) {
    const UploadOutcome& outcome = upload.outcome;
    json.beginObject();
    // answerStart is written when non-empty, and always when the answer was not accepted, even if
    // empty.
    if (!outcome.answerStart.empty() || outcome.result == UploadResult::NotAccepted)
        json.member("answerStart", outcome.answerStart);
    json.member("bytesSent", count(outcome.bytesSent));
    // A cause is given only when no answer came; an HTTP status is given only when the server
    // answered.
    if (outcome.result == UploadResult::NoAnswer) json.member("cause", httpFailureText(outcome.failure));
    json.pathMember("dump", upload.dumpPath);
    if (outcome.result == UploadResult::NotAccepted || outcome.result == UploadResult::Accepted)
        json.member("httpStatus", count(static_cast<std::uint64_t>(outcome.httpStatus)));
    json.member("outcome", uploadResultText(outcome.result));
    json.member("pluginID", upload.pluginID);
    json.member("product", upload.product);
    // Truncated toward zero to whole milliseconds: 1.23456 seconds becomes 1234 and then 1.234.
    json.member("seconds", static_cast<double>(static_cast<std::int64_t>(outcome.seconds * 1000)) / 1000);
    json.member("version", upload.pluginVersion);
    json.endObject();
}

} // namespace

std::string utcTimestamp() {
    using namespace std::chrono;
    // Whole seconds since the epoch. The day is floored from them, and the remainder gives the
    // time of day, printed as YYYY-MM-DDTHH:MM:SSZ.
    auto now = floor<seconds>(system_clock::now());
    auto day = floor<days>(now);
    year_month_day date(day);
    hh_mm_ss<seconds> time(now - day);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return buffer;
}

std::string composeRunReport(const RunReport& report) {
    JsonText json;
    // A size estimate of 512 bytes plus 256 per entry, to limit reallocation while appending.
    json.text.reserve(512 + 256 * (report.verdicts.size() + report.uploads.size() + report.registrationFiles.size()));
    json.beginObject();

    json.beginArray("crashDumpFolders");
    for (const CrashDumpFolderEntry& folder : report.crashDumpFolders) {
        json.beginObject();
        json.member("exists", folder.exists);
        json.pathMember("path", folder.path);
        json.endObject();
    }
    json.endArray();

    writeDumpVerdicts(json, report);

    json.member("end", report.endTime);
    json.member("ledger", report.ledgerState);
    // The salvaged-key count appears only when the ledger was damaged.
    if (report.ledgerState == "damaged") json.member("ledgerSalvagedKeys", count(report.ledgerSalvagedKeys));

    json.beginObject("leftOut");
    // How many of the oldest entries each list dropped, the uploads count covering uploads and
    // wouldUpload together.
    json.member("dumpVerdicts", count(report.verdictsLeftOut));
    json.member("registrations", count(report.registrationFilesLeftOut));
    json.member("uploads", count(report.uploadsLeftOut));
    json.endObject();

    json.member("osVersion", report.osVersion);
    json.member("program", "CrashReporter");
    json.member("readOnly", report.readOnly);

    json.beginArray("registrations");
    for (const RegistrationFile& file : report.registrationFiles) {
        json.beginObject();
        json.pathMember("path", file.path);
        if (!file.pluginID.empty()) json.member("pluginID", file.pluginID);
        json.member("scope", file.machineWide ? "machine" : "user");
        json.member("verdict", registrationVerdictText(file.verdict));
        json.endObject();
    }
    json.endArray();

    json.beginObject("settings");
    json.beginArray("files");
    for (const SettingsFile& file : report.settingsFiles) {
        json.beginObject();
        json.pathMember("path", file.path);
        json.member("scope", file.machineWide ? "machine" : "user");
        json.member("state", settingsFileStateText(file.state));
        json.endObject();
    }
    json.endArray();
    json.member("uploads", report.uploadsOff ? "off" : "on");
    json.endObject();

    json.member("start", report.startTime);

    json.beginArray("uploads");
    for (const UploadEntry& upload : report.uploads) writeUpload(json, upload);
    json.endArray();

    json.member("version", programVersion);

    json.beginArray("wouldUpload");
    for (const DumpVerdictEntry& match : report.wouldUpload) {
        json.beginObject();
        json.member("dump", report.dumpTextOf(match));
        json.member("pluginID", report.pluginIDOf(match));
        json.member("version", match.pluginVersion);
        json.endObject();
    }
    json.endArray();

    json.endObject();
    // Moves the finished text out instead of copying it.
    return std::move(json.text);
}

std::filesystem::path runReportPath() { return appDataFolder() / "last-run.json"; }

} // namespace crashreporter
