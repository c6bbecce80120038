#include "app/run_report.h"

#include <chrono>
#include <cstdio>

#include "json/json_value.h"
#include "platform/file_system.h"
#include "platform/known_folders.h"

namespace crashreporter {
namespace {

JsonValue text(std::string_view value) { return JsonValue(std::string(value)); }
JsonValue number(double value) { return JsonValue(value); }
JsonValue path(const std::filesystem::path& value) { return JsonValue(utf8PathText(value)); }

JsonValue settingsJson(const RunReport& report) {
    JsonValue::Array files;
    for (const SettingsFile& file : report.settingsFiles) {
        files.emplace_back(JsonValue::Object{
            {"path", path(file.path)},
            {"scope", text(file.machineWide ? "machine" : "user")},
            {"state", text(settingsFileStateText(file.state))},
        });
    }
    return JsonValue(JsonValue::Object{
        {"uploads", text(report.uploadsOff ? "off" : "on")},
        {"files", JsonValue(std::move(files))},
    });
}

JsonValue uploadJson(const UploadEntry& upload) {
    const UploadOutcome& outcome = upload.outcome;
    JsonValue::Object entry{
        {"pluginID", text(upload.pluginID)},
        {"product", text(upload.product)},
        {"version", text(upload.pluginVersion)},
        {"dump", path(upload.dumpPath)},
        {"outcome", text(uploadResultText(outcome.result))},
        {"bytesSent", number(static_cast<double>(outcome.bytesSent))},
        {"seconds", number(static_cast<double>(static_cast<std::int64_t>(outcome.seconds * 1000)) / 1000)},
    };
    if (outcome.result == UploadResult::NoAnswer) entry.emplace("cause", text(httpFailureText(outcome.failure)));
    if (outcome.result == UploadResult::NotAccepted || outcome.result == UploadResult::Accepted)
        entry.emplace("httpStatus", number(static_cast<double>(outcome.httpStatus)));
    if (outcome.result == UploadResult::NotAccepted) entry.emplace("answerStart", text(outcome.answerStart));
    return JsonValue(std::move(entry));
}

} // namespace

std::string utcTimestamp() {
    using namespace std::chrono;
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
    JsonValue::Array folders;
    for (const CrashDumpFolderEntry& folder : report.crashDumpFolders)
        folders.emplace_back(JsonValue::Object{{"path", path(folder.path)}, {"exists", JsonValue(folder.exists)}});

    JsonValue::Array registrations;
    for (const RegistrationFile& file : report.registrationFiles) {
        JsonValue::Object entry{
            {"path", path(file.path)},
            {"scope", text(file.machineWide ? "machine" : "user")},
            {"verdict", text(registrationVerdictText(file.verdict))},
        };
        if (!file.pluginID.empty()) entry.emplace("pluginID", text(file.pluginID));
        registrations.emplace_back(std::move(entry));
    }

    JsonValue::Array verdicts;
    for (const DumpVerdictEntry& verdict : report.verdicts) {
        JsonValue::Object entry{
            {"pluginID", text(verdict.pluginID)},
            {"dump", path(verdict.dumpPath)},
            {"reason", text(verdict.reason)},
            {"involved", JsonValue(verdict.involved)},
        };
        if (!verdict.pluginVersion.empty()) entry.emplace("version", text(verdict.pluginVersion));
        if (!verdict.modulePath.empty()) entry.emplace("module", text(verdict.modulePath));
        verdicts.emplace_back(std::move(entry));
    }

    JsonValue::Array uploads;
    for (const UploadEntry& upload : report.uploads) uploads.push_back(uploadJson(upload));
    JsonValue::Array wouldUpload;
    for (const DumpVerdictEntry& match : report.wouldUpload) {
        wouldUpload.emplace_back(JsonValue::Object{{"pluginID", text(match.pluginID)},
                                                   {"dump", path(match.dumpPath)},
                                                   {"version", text(match.pluginVersion)}});
    }

    JsonValue::Object root{
        {"program", text("CrashReporter")},
        {"version", text(programVersion)},
        {"start", text(report.startTime)},
        {"end", text(report.endTime)},
        {"osVersion", text(report.osVersion)},
        {"readOnly", JsonValue(report.readOnly)},
        {"settings", settingsJson(report)},
        {"ledger", text(report.ledgerState)},
        {"crashDumpFolders", JsonValue(std::move(folders))},
        {"registrations", JsonValue(std::move(registrations))},
        {"dumpVerdicts", JsonValue(std::move(verdicts))},
        {"uploads", JsonValue(std::move(uploads))},
        {"wouldUpload", JsonValue(std::move(wouldUpload))},
        {"leftOut", JsonValue(JsonValue::Object{
                        {"registrations", number(static_cast<double>(report.registrationFilesLeftOut))},
                        {"dumpVerdicts", number(static_cast<double>(report.verdictsLeftOut))},
                        {"uploads", number(static_cast<double>(report.uploadsLeftOut))},
                    })},
    };
    std::string output;
    JsonValue(std::move(root)).dump(output);
    return output;
}

std::filesystem::path runReportPath() { return appDataFolder() / "last-run.json"; }

} // namespace crashreporter
