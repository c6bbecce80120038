/*
 * Turns a CrashReport into JSON text and reads that text back. Every writer appends to a caller's
 * string through addMember and addNumber, and hex text stands for 64-bit values. crashReportJson
 * writes the stored form: the crashing thread's frames appear once, at the top level, and modules
 * keep their raw symbols and store keys. The API writers instead put those frames inside the
 * threads list and show "fetching" without keys. parseCrashReportJson rejects only text that is
 * not an object with a frames array, and range-checks each number it reads.
 */
#include "receiver/processing/crash_report.h"

#include <charconv>

#include "json/json_parser.h"
#include "json/json_writer.h"

namespace crashreporter {
namespace {

// Writes "name":"text", with a comma before it unless `first`; the first member after an opening
// brace must pass true, or the JSON gets a leading comma.
void addMember(std::string& output, std::string_view name, std::string_view text, bool first = false) {
    if (!first) output += ',';
    writeJsonString(output, name);
    output += ':';
    writeJsonString(output, text);
}

// Always writes a comma first, so it can never open an object; callers use it only after a string
// member.
void addNumber(std::string& output, std::string_view name, std::uint32_t number) {
    output += ',';
    writeJsonString(output, name);
    output += ':';
    output += std::to_string(number);
}

// Only text starting with a lower-case "0x" and at least one more character is read; anything else
// gives 0. On an out-of-range number from_chars leaves value alone, so the result is 0. Parsing
// stops at the first non-hex character, so "0x1fz" gives 0x1f.
std::uint64_t parseHexAddress(const std::string& text) {
    std::uint64_t value = 0;
    if (text.size() > 2 && text.compare(0, 2, "0x") == 0)
        std::from_chars(text.data() + 2, text.data() + text.size(), value, 16);
    return value;
}

// The kind check comes first because numberValue of a non-number gives no meaningful value. NaN,
// negatives and values above UINT32_MAX become 0, and fractions are cut off. The same check serves
// module sizes.
std::uint32_t lineNumber(const JsonValue& value) {
    double number = value.numberValue();
    return value.kind() == JsonKind::Number && number >= 0 && number <= 4294967295.0 ? static_cast<std::uint32_t>(number)
                                                                                     : 0;
}

} // namespace

// For example ("app.pdb", "ABC1") gives "app.pdb/ABC1"; neither part is escaped.
std::string symbolFileKey(std::string_view fileName, std::string_view identifier) {
    std::string key(fileName);
    key += '/';
    key += identifier;
    return key;
}

std::string hexAddress(std::uint64_t value) {
    // Sixteen hex digits hold any uint64, so the buffer cannot overflow; 0 gives "0x0".
    char digits[16];
    auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
    return "0x" + std::string(digits, end);
}

// Member order is fixed and mirrors parseFrames. functionOffset is written only when present, and
// parseFrames reads it only when it is a string, so an absent offset stays absent after a round
// trip.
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
        addMember(output, "functionFrom", frame.functionFrom);
        if (frame.functionOffset) addMember(output, "functionOffset", hexAddress(*frame.functionOffset));
        addMember(output, "file", frame.file);
        addNumber(output, "line", frame.line);
        // The inlined array is written even when empty.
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
        addMember(output, "sourceUrl", frame.sourceUrl);
        addMember(output, "trust", frame.trust);
        output += '}';
    }
    output += ']';
}

namespace {

// With withCrashingFrames false (the stored form), the crashing thread gets its own frames, which
// are empty by ReportThread's rule. Its walkEnding always comes from the report, not from the
// thread.
void writeThreads(std::string& output, const CrashReport& report, bool withCrashingFrames) {
    output += '[';
    for (std::size_t i = 0; i < report.threads.size(); ++i) {
        const ReportThread& thread = report.threads[i];
        if (i > 0) output += ',';
        output += "{\"id\":" + std::to_string(thread.id);
        addMember(output, "name", thread.name);
        output += thread.crashed ? ",\"crashed\":true" : ",\"crashed\":false";
        output += ",\"frames\":";
        writeFramesJson(output, thread.crashed && withCrashingFrames ? report.frames : thread.frames);
        addMember(output, "walkEnding", thread.crashed ? report.walkEnding : thread.walkEnding);
        output += '}';
    }
    output += ']';
}

// Each frame's fields are read independently. An address that is not "0x…" text becomes 0, and an
// out-of-range line becomes 0.
std::vector<ReportFrame> parseFrames(const JsonValue& list) {
    std::vector<ReportFrame> frames;
    for (const JsonValue& item : list.asArray()) {
        ReportFrame frame;
        frame.module = item.get("module").asString();
        frame.moduleOffset = parseHexAddress(item.get("moduleOffset").asString());
        frame.address = parseHexAddress(item.get("address").asString());
        frame.function = item.get("function").asString();
        frame.functionFrom = item.get("functionFrom").asString();
        if (item.get("functionOffset").kind() == JsonKind::String)
            frame.functionOffset = parseHexAddress(item.get("functionOffset").asString());
        frame.file = item.get("file").asString();
        frame.line = lineNumber(item.get("line"));
        // The braces fill InlinedCall in its member order: function, file, line.
        for (const JsonValue& call : item.get("inlined").asArray())
            frame.inlined.push_back({call.get("function").asString(), call.get("file").asString(),
                                     lineNumber(call.get("line"))});
        frame.sourceUrl = item.get("sourceUrl").asString();
        frame.trust = item.get("trust").asString();
        frames.push_back(std::move(frame));
    }
    return frames;
}

} // namespace

// The API form: the crashed thread's entry carries report.frames.
void writeThreadsJson(std::string& output, const CrashReport& report) { writeThreads(output, report, true); }

// The member order matches the aggregate order that parseCrashReportJson rebuilds
// MissingSymbolFile from.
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

// The high nibble comes first, so byte 0x3c gives "3c"; the reserve is exact.
std::string hexBytes(std::span<const std::byte> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::byte byte : bytes) {
        text += digits[std::to_integer<unsigned>(byte) >> 4];
        text += digits[std::to_integer<unsigned>(byte) & 0xF];
    }
    return text;
}

void writeRegistersJson(std::string& output, const std::vector<ReportRegister>& registers) {
    output += '{';
    // The vector's order is kept in the text, but the parser does not rely on it and restores the
    // order from reportRegisterNames.
    for (std::size_t i = 0; i < registers.size(); ++i) addMember(output, registers[i].name, hexAddress(registers[i].value), i == 0);
    output += '}';
}

void writeStackMemoryJson(std::string& output, const std::optional<ReportStackMemory>& memory) {
    if (!memory) {
        // A missing dump region is written as JSON null; parseDebuggerView then leaves stackMemory
        // empty.
        output += "null";
        return;
    }
    output += '{';
    addMember(output, "address", hexAddress(memory->address), true);
    addMember(output, "bytes", hexBytes(memory->bytes));
    output += '}';
}

std::string moduleSymbolsShown(const ReportModule& module, const std::vector<std::string>& fetching) {
    // Only a "missing" module can be shown as "fetching". Empty keys are skipped, so an empty
    // entry in `fetching` never matches a module whose key is unknown. For example, a debugKey of
    // "a.pdb/X1" in fetching gives "fetching".
    if (module.symbols == "missing") {
        for (const std::string& key : fetching)
            if ((!module.debugKey.empty() && key == module.debugKey) || (!module.codeKey.empty() && key == module.codeKey))
                return "fetching";
    }
    return module.symbols;
}

namespace {

// The API's form, or the stored one that keeps the store keys too, so that
// the pages can tell a module being fetched.
void writeModules(std::string& output, const std::vector<ReportModule>& modules, const std::vector<std::string>& fetching,
                  bool withKeys) {
    output += '[';
    for (std::size_t i = 0; i < modules.size(); ++i) {
        const ReportModule& module = modules[i];
        if (i > 0) output += ',';
        output += '{';
        addMember(output, "name", module.name, true);
        addMember(output, "version", module.version);
        addMember(output, "base", hexAddress(module.base));
        addNumber(output, "size", module.size);
        // The stored form keeps the raw status with both keys, and the API form gives the shown
        // status without keys.
        addMember(output, "symbols", withKeys ? module.symbols : moduleSymbolsShown(module, fetching));
        if (withKeys) {
            addMember(output, "debugKey", module.debugKey);
            addMember(output, "codeKey", module.codeKey);
        }
        output += '}';
    }
    output += ']';
}

} // namespace

void writeModulesJson(std::string& output, const std::vector<ReportModule>& modules,
                      const std::vector<std::string>& fetching) {
    writeModules(output, modules, fetching, false);
}

namespace {

// Reads two hex digits at a time and stops at the first bad pair or at `most` bytes. A trailing
// odd digit is dropped, so "0a1" gives {0x0a}.
std::vector<std::byte> parseHexBytes(std::string_view text, std::size_t most) {
    std::vector<std::byte> bytes;
    for (std::size_t i = 0; i + 1 < text.size() && bytes.size() < most; i += 2) {
        unsigned value = 0;
        auto [end, problem] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
        // The end check rejects a pair such as "a?", where from_chars consumes only one digit.
        if (problem != std::errc() || end != text.data() + i + 2) break;
        bytes.push_back(static_cast<std::byte>(value));
    }
    return bytes;
}

void parseDebuggerView(const JsonValue& root, CrashReport& report) {
    const JsonValue& registers = root.get("registers");
    // JSON objects keep no order: the debugger's order is restored from the list of names.
    for (std::string_view name : reportRegisterNames) {
        const JsonValue& value = registers.get(std::string(name));
        // Names outside reportRegisterNames, and values that are not strings, are dropped.
        if (value.kind() == JsonKind::String) report.registers.push_back({std::string(name), parseHexAddress(value.asString())});
    }
    const JsonValue& stack = root.get("stackMemory");
    // stackMemory is set only from an object, and its bytes are capped at
    // maxReportStackMemoryBytes whatever the text holds.
    if (stack.isObject())
        report.stackMemory = ReportStackMemory{parseHexAddress(stack.get("address").asString()),
                                               parseHexBytes(stack.get("bytes").asString(), maxReportStackMemoryBytes)};
    for (const JsonValue& item : root.get("modules").asArray()) {
        // The cap matches the writer's, so stored text cannot grow the list past maxReportModules.
        if (report.modules.size() == maxReportModules) break;
        ReportModule module;
        module.name = item.get("name").asString();
        module.version = item.get("version").asString();
        module.base = parseHexAddress(item.get("base").asString());
        // lineNumber is reused here for its uint32 range check on the size.
        module.size = lineNumber(item.get("size"));
        module.symbols = item.get("symbols").asString();
        module.debugKey = item.get("debugKey").asString();
        module.codeKey = item.get("codeKey").asString();
        report.modules.push_back(std::move(module));
    }
    const double leftOut = root.get("modulesLeftOut").numberValue();
    // A non-number, zero, a negative, NaN, or a value of 1e15 or more leaves modulesLeftOut at 0.
    if (root.get("modulesLeftOut").kind() == JsonKind::Number && leftOut > 0 && leftOut < 1e15)
        report.modulesLeftOut = static_cast<std::uint64_t>(leftOut);
}

} // namespace

void writeCapturedByJson(std::string& output, const std::optional<CapturedBy>& capturedBy) {
    if (!capturedBy) {
        output += "null";
        return;
    }
    output += '{';
    addMember(output, "library", capturedBy->library, true);
    addMember(output, "version", capturedBy->version);
    addMember(output, "module", capturedBy->module);
    output += '}';
}

// Members are written in a fixed order, frames first, so every later member starts with a comma.
std::string crashReportJson(const CrashReport& report) {
    std::string output = "{\"frames\":";
    writeFramesJson(output, report.frames);
    output += ",\"missingSymbols\":";
    writeMissingSymbolsJson(output, report.missingSymbols);
    output += ",\"systemSymbols\":";
    writeMissingSymbolsJson(output, report.systemSymbols);
    addMember(output, "walkEnding", report.walkEnding);
    output += ",\"framesLeftOut\":" + std::to_string(report.framesLeftOut) +
              ",\"framesLeftOutAfter\":" + std::to_string(report.framesLeftOutAfter);
    // Stored once: the crashing thread's frames are the top-level list.
    output += ",\"threads\":";
    // False: the crashing thread's frames are not repeated inside threads.
    writeThreads(output, report, false);
    addMember(output, "exceptionDescription", report.exceptionDescription);
    output += ",\"registers\":";
    writeRegistersJson(output, report.registers);
    output += ",\"stackMemory\":";
    writeStackMemoryJson(output, report.stackMemory);
    output += ",\"modules\":";
    // The stored form, with store keys and raw status; no fetching list applies.
    writeModules(output, report.modules, {}, true);
    output += ",\"modulesLeftOut\":" + std::to_string(report.modulesLeftOut);
    output += ",\"capturedBy\":";
    writeCapturedByJson(output, report.capturedBy);
    output += '}';
    return output;
}

std::optional<CrashReport> parseCrashReportJson(std::string_view text) {
    bool ok = false;
    JsonValue root = parseJson(text, &ok);
    // Only these three failures reject the text; any other absent or ill-typed member falls back
    // to its default.
    if (!ok || !root.isObject() || !root.get("frames").isArray()) return std::nullopt;
    CrashReport report;
    report.frames = parseFrames(root.get("frames"));
    for (const char* list : {"missingSymbols", "systemSymbols"}) {
        // One loop fills both lists, choosing the target by the member's name.
        auto& files = std::string_view(list) == "missingSymbols" ? report.missingSymbols : report.systemSymbols;
        for (const JsonValue& item : root.get(list).asArray()) {
            files.push_back({item.get("module").asString(), item.get("debugFile").asString(),
                             item.get("debugId").asString(), item.get("codeFile").asString(),
                             item.get("codeId").asString(), item.get("unreadable").asString()});
        }
    }
    report.walkEnding = root.get("walkEnding").asString();
    // A gap only where it lies inside the frames, and a count a double holds exactly.
    const double leftOut = root.get("framesLeftOut").numberValue();
    const double leftOutAfter = root.get("framesLeftOutAfter").numberValue();
    // The gap must fall strictly inside the frames. With 10 frames, framesLeftOutAfter 5 and
    // framesLeftOut 300 are kept; framesLeftOutAfter of 0 or 10 keeps both at 0. The 2^53 bound
    // keeps the count exact in a double.
    if (leftOut >= 1 && leftOut <= 9007199254740992.0 && leftOutAfter >= 1 &&
        leftOutAfter < static_cast<double>(report.frames.size())) {
        report.framesLeftOut = static_cast<std::uint64_t>(leftOut);
        report.framesLeftOutAfter = static_cast<std::size_t>(leftOutAfter);
    }
    for (const JsonValue& item : root.get("threads").asArray()) {
        ReportThread thread;
        const double id = item.get("id").numberValue();
        // A missing, non-numeric or out-of-range id becomes 0.
        thread.id = item.get("id").kind() == JsonKind::Number && id >= 0 && id <= 4294967295.0 ? static_cast<std::uint32_t>(id) : 0;
        thread.name = item.get("name").asString();
        // Only a JSON true marks the thread as crashed; a string "true" does not.
        thread.crashed = item.get("crashed").kind() == JsonKind::Bool && item.get("crashed").boolValue();
        // The crashed thread's frames are not read, because the stored form keeps them in
        // report.frames.
        if (!thread.crashed) thread.frames = parseFrames(item.get("frames"));
        thread.walkEnding = item.get("walkEnding").asString();
        report.threads.push_back(std::move(thread));
    }
    report.exceptionDescription = root.get("exceptionDescription").asString();
    parseDebuggerView(root, report);
    // capturedBy is set only when the object names a library; an empty library leaves it absent.
    if (const JsonValue& captured = root.get("capturedBy"); captured.isObject() && !captured.get("library").asString().empty())
        report.capturedBy = CapturedBy{captured.get("library").asString(), captured.get("version").asString(),
                                       captured.get("module").asString()};
    return report;
}

} // namespace crashreporter
