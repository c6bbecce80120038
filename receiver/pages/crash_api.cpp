#include "receiver/pages/crash_api.h"

#include "json/json_writer.h"
#include "receiver/pages/crash_pages.h"
#include "receiver/pages/html_text.h"

namespace crashreporter {
namespace {

class JsonObject {
public:
    explicit JsonObject(std::string& output) : output_(output) { output_ += '{'; }
    void text(std::string_view name, std::string_view value) {
        key(name);
        writeJsonString(output_, value);
    }
    void number(std::string_view name, std::int64_t value) {
        key(name);
        output_ += std::to_string(value);
    }
    void raw(std::string_view name, std::string_view json) {
        key(name);
        output_ += json;
    }
    void close() { output_ += '}'; }

private:
    void key(std::string_view name) {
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
    return state == "running" ? "pending" : state;
}

} // namespace

std::string crashApiJson(const StoredCrash& crash, const ProcessingStatus& status,
                         const std::optional<CrashReport>& report) {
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
        auto space = described.find(' ');
        fields.text("name", space == std::string::npos ? std::string() : described.substr(space + 1));
        fields.text("address", hexAddress(crash.exceptionAddress));
        fields.close();
        root.raw("exception", exception);
    } else {
        root.raw("exception", "null");
    }
    root.text("faultingModule", crash.moduleName);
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
    root.text("walkEnding", report ? report->walkEnding : std::string());
    root.close();
    return output;
}

} // namespace crashreporter
