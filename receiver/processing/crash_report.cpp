#include "receiver/processing/crash_report.h"

#include <charconv>

#include "json/json_parser.h"
#include "json/json_writer.h"

namespace crashreporter {
namespace {

void addMember(std::string& output, std::string_view name, std::string_view text, bool first = false) {
    if (!first) output += ',';
    writeJsonString(output, name);
    output += ':';
    writeJsonString(output, text);
}

void addNumber(std::string& output, std::string_view name, std::uint32_t number) {
    output += ',';
    writeJsonString(output, name);
    output += ':';
    output += std::to_string(number);
}

std::uint64_t parseHexAddress(const std::string& text) {
    std::uint64_t value = 0;
    if (text.size() > 2 && text.compare(0, 2, "0x") == 0)
        std::from_chars(text.data() + 2, text.data() + text.size(), value, 16);
    return value;
}

std::uint32_t lineNumber(const JsonValue& value) {
    double number = value.numberValue();
    return value.kind() == JsonKind::Number && number >= 0 && number <= 4294967295.0 ? static_cast<std::uint32_t>(number)
                                                                                     : 0;
}

} // namespace

std::string symbolFileKey(std::string_view fileName, std::string_view identifier) {
    std::string key(fileName);
    key += '/';
    key += identifier;
    return key;
}

std::string hexAddress(std::uint64_t value) {
    char digits[16];
    auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
    return "0x" + std::string(digits, end);
}

void writeFramesJson(std::string& output, const std::vector<ReportFrame>& frames) {
    output += '[';
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const ReportFrame& frame = frames[i];
        if (i > 0) output += ',';
        output += '{';
        addMember(output, "module", frame.module, true);
        addMember(output, "moduleOffset", hexAddress(frame.moduleOffset));
        addMember(output, "address", hexAddress(frame.address));
        addMember(output, "function", frame.function);
        addMember(output, "file", frame.file);
        addNumber(output, "line", frame.line);
        output += ",\"inlined\":[";
        for (std::size_t j = 0; j < frame.inlined.size(); ++j) {
            if (j > 0) output += ',';
            output += '{';
            addMember(output, "function", frame.inlined[j].function, true);
            addMember(output, "file", frame.inlined[j].file);
            addNumber(output, "line", frame.inlined[j].line);
            output += '}';
        }
        output += ']';
        addMember(output, "trust", frame.trust);
        output += '}';
    }
    output += ']';
}

void writeMissingSymbolsJson(std::string& output, const std::vector<MissingSymbolFile>& missing) {
    output += '[';
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) output += ',';
        output += '{';
        addMember(output, "module", missing[i].module, true);
        addMember(output, "debugFile", missing[i].debugFile);
        addMember(output, "debugId", missing[i].debugId);
        addMember(output, "codeFile", missing[i].codeFile);
        addMember(output, "codeId", missing[i].codeId);
        addMember(output, "unreadable", missing[i].unreadable);
        output += '}';
    }
    output += ']';
}

std::string crashReportJson(const CrashReport& report) {
    std::string output = "{\"frames\":";
    writeFramesJson(output, report.frames);
    output += ",\"missingSymbols\":";
    writeMissingSymbolsJson(output, report.missingSymbols);
    addMember(output, "walkEnding", report.walkEnding);
    output += '}';
    return output;
}

std::optional<CrashReport> parseCrashReportJson(std::string_view text) {
    bool ok = false;
    JsonValue root = parseJson(text, &ok);
    if (!ok || !root.isObject() || !root.get("frames").isArray()) return std::nullopt;
    CrashReport report;
    for (const JsonValue& item : root.get("frames").asArray()) {
        ReportFrame frame;
        frame.module = item.get("module").asString();
        frame.moduleOffset = parseHexAddress(item.get("moduleOffset").asString());
        frame.address = parseHexAddress(item.get("address").asString());
        frame.function = item.get("function").asString();
        frame.file = item.get("file").asString();
        frame.line = lineNumber(item.get("line"));
        for (const JsonValue& call : item.get("inlined").asArray())
            frame.inlined.push_back({call.get("function").asString(), call.get("file").asString(),
                                     lineNumber(call.get("line"))});
        frame.trust = item.get("trust").asString();
        report.frames.push_back(std::move(frame));
    }
    for (const JsonValue& item : root.get("missingSymbols").asArray()) {
        report.missingSymbols.push_back({item.get("module").asString(), item.get("debugFile").asString(),
                                         item.get("debugId").asString(), item.get("codeFile").asString(),
                                         item.get("codeId").asString(), item.get("unreadable").asString()});
    }
    report.walkEnding = root.get("walkEnding").asString();
    return report;
}

} // namespace crashreporter
