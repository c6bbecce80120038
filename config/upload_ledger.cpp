#include "config/upload_ledger.h"

#include <algorithm>
#include <system_error>

#include "app/crash_reporter.h"
#include "app/file_system.h"
#include "app/known_folders.h"
#include "config/atomic_file.h"
#include "json/json_parser.h"
#include "json/json_writer.h"

namespace crashreporter {

std::filesystem::path uploadLedgerPath() { return appDataFolder() / "uploaded.json"; }

std::vector<std::string> parseUploadLedger(std::string_view text) {
    std::vector<std::string> keys;
    JsonValue document = parseJson(text);
    if (!document.isArray()) return keys;
    for (const JsonValue& element : document.asArray()) keys.push_back(element.asString());
    return keys;
}

std::string composeUploadLedger(const std::vector<std::string>& keys) {
    JsonValue::Array elements;
    elements.reserve(keys.size());
    for (const std::string& key : keys) elements.emplace_back(key);
    std::string text;
    JsonValue(std::move(elements)).dump(text);
    return text;
}

std::string composeUploadKey(std::string_view pluginID, std::string_view pluginVersion,
                             std::string_view fileName, std::int64_t lastWriteMilliseconds) {
    std::string key;
    key.reserve(pluginID.size() + pluginVersion.size() + fileName.size() + 24);
    key.append(pluginID).append("|").append(pluginVersion).append("|").append(fileName).append("|");
    key += std::to_string(lastWriteMilliseconds);
    return key;
}

void CrashReporter::loadUploadLedger() {
    uploadedKeys.clear();
    ledgerUnreadable = false;
    std::string text;
    ReadStatus status = readWholeFile(uploadLedgerPath(), text);
    // A missing ledger is a first run. One that is there but cannot be read must not
    // be saved over, or every key of earlier runs would be lost.
    if (status == ReadStatus::Failed) ledgerUnreadable = true;
    if (status != ReadStatus::Read) return;
    uploadedKeys = parseUploadLedger(text);
}

void CrashReporter::saveUploadLedger() {
    if (ledgerUnreadable) return;
    std::filesystem::path path = uploadLedgerPath();
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    replaceFileContent(path, composeUploadLedger(uploadedKeys));
}

std::string CrashReporter::makeUploadKey(const DumpMatch& match, const PluginInfo& plugin) const {
    std::int64_t milliseconds = lastWriteTimeMilliseconds(match.dumpPath).value_or(0);
    // A name the code page cannot represent is keyed by its UTF-8 form instead of
    // being dropped; a representable name keeps its code-page form.
    std::string fileName = narrowPathTextOrUtf8(match.dumpPath.filename());
    return composeUploadKey(plugin.pluginID, match.pluginVersion, fileName, milliseconds);
}

bool CrashReporter::isUploaded(const std::string& key) const {
    return std::find(uploadedKeys.begin(), uploadedKeys.end(), key) != uploadedKeys.end();
}

} // namespace crashreporter
