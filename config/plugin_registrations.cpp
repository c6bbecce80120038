/*
 * Decides which plug-in registration files count: each ".json" file in the machine-wide folder and
 * then the per-user folder is read, checked field by field, owner-checked when machine-wide, and
 * de-duplicated by pluginID. checkRegistration judges one text, and scanRegistrations records
 * every file it sees with a verdict while collecting only the accepted ones. parseRegistration and
 * loadRegistrations are thin views over those two. Because the machine-wide folder is scanned
 * first, its files win a pluginID over per-user ones.
 */
#include "config/plugin_registrations.h"

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include "json/json_parser.h"
#include "platform/file_owner.h"
#include "platform/file_system.h"
#include "platform/known_folders.h"

namespace crashreporter {
namespace {

// These fields reach the request line and its headers: a CR or LF would start a
// header of the file's choosing, and a NUL would cut the value short.
bool holdsControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char byte) {
        // The cast to unsigned char matters. Without it, bytes 0x80 and up (as in UTF-8 text)
        // would read as negative and be taken for control characters.
        auto value = static_cast<unsigned char>(byte);
        return value < 0x20 || value == 0x7F;
    });
}

} // namespace

std::string_view registrationVerdictText(RegistrationVerdict verdict) {
    switch (verdict) {
    case RegistrationVerdict::Accepted: return "accepted";
    case RegistrationVerdict::NotJson: return "not-json";
    case RegistrationVerdict::ByteOrderMark: return "byte-order-mark";
    case RegistrationVerdict::MissingPluginID: return "missing-pluginID";
    case RegistrationVerdict::MissingCrashUrl: return "missing-crashUrl";
    case RegistrationVerdict::MissingApiKey: return "missing-apiKey";
    case RegistrationVerdict::ControlCharacter: return "control-character";
    case RegistrationVerdict::UntrustedOwner: return "untrusted-owner";
    case RegistrationVerdict::Overridden: return "overridden";
    case RegistrationVerdict::Unreadable: return "unreadable";
    }
    // Every enumerator returns inside the switch, so this is reached only for a value outside
    // them, such as a cast integer.
    return "unreadable";
}

// Keep this order: scanRegistrations treats index 0 as the machine-wide folder.
std::vector<std::filesystem::path> pluginFolders() {
    return {
        knownFolderPath(KnownFolder::ProgramData) / "Vostel Software" / "Crash Reporter" / "Plugins",
        appDataFolder() / "Plugins",
    };
}

RegistrationVerdict checkRegistration(std::string_view text, PluginInfo& plugin) {
    JsonValue document = parseJson(text);
    // The mark is looked for only after the parse has failed, so such a file is reported as
    // byte-order-mark rather than not-json.
    if (!document.isObject())
        return text.starts_with("\xEF\xBB\xBF") ? RegistrationVerdict::ByteOrderMark : RegistrationVerdict::NotJson;
    // The plugin is filled before the checks, so a rejected file still hands its pluginID back to
    // the scan report. A missing or non-string field arrives empty here.
    plugin = PluginInfo{
        document.get("name").asString(),
        document.get("pluginID").asString(),
        document.get("crashUrl").asString(),
        document.get("apiKey").asString(),
        document.get("compression").asString(),
    };
    // Only the first failing rule is named: a file lacking both pluginID and crashUrl is reported
    // as missing-pluginID.
    if (plugin.pluginID.empty()) return RegistrationVerdict::MissingPluginID;
    if (plugin.crashUrl.empty()) return RegistrationVerdict::MissingCrashUrl;
    if (plugin.apiKey.empty()) return RegistrationVerdict::MissingApiKey;
    // "name" and "compression" are not searched for control characters.
    if (holdsControlCharacter(plugin.pluginID) || holdsControlCharacter(plugin.crashUrl) ||
        holdsControlCharacter(plugin.apiKey))
        return RegistrationVerdict::ControlCharacter;
    return RegistrationVerdict::Accepted;
}

std::optional<PluginInfo> parseRegistration(std::string_view text) {
    PluginInfo plugin;
    if (checkRegistration(text, plugin) != RegistrationVerdict::Accepted) return std::nullopt;
    return plugin;
}

RegistrationScan scanRegistrations() {
    RegistrationScan scan;
    std::unordered_set<std::string> knownIDs;
    std::vector<std::filesystem::path> folders = pluginFolders();
    for (std::size_t folderIndex = 0; folderIndex < folders.size(); ++folderIndex) {
        const std::filesystem::path& folder = folders[folderIndex];
        // Index 0 is the machine-wide folder, by pluginFolders' order.
        bool machineWide = folderIndex == 0;
        std::error_code error;
        // A folder that is absent, is not a directory, or whose status errors is passed over with
        // no entries. The error_code overload does not throw.
        if (!std::filesystem::is_directory(std::filesystem::status(folder, error)) || error) continue;
        for (const std::filesystem::path& path : listFilesWithExtensions(folder, {".json"})) {
            // The entry is added before reading, so every ".json" file appears in scan.files,
            // unreadable ones included.
            RegistrationFile& file = scan.files.emplace_back();
            file.path = path;
            file.machineWide = machineWide;
            std::string text;
            if (readWholeFile(path, text) != ReadStatus::Read) {
                file.verdict = RegistrationVerdict::Unreadable;
                continue;
            }
            PluginInfo plugin;
            file.verdict = checkRegistration(text, plugin);
            // Copied even for a rejected file (empty when it named none), so the report can say
            // which ID a file such as a control-character one held.
            file.pluginID = plugin.pluginID;
            if (file.verdict != RegistrationVerdict::Accepted) continue;
            // Any local user may be able to create files in the machine-wide folder: a file
            // there routes other users' dumps only if an administrator or this user wrote it.
            if (machineWide && fileOwnerTrust(path) != FileTrust::Trusted) {
                // Ownership is checked only once the text is accepted, so an untrusted
                // machine-wide file with bad content reports its content verdict instead.
                file.verdict = RegistrationVerdict::UntrustedOwner;
                continue;
            }
            // The ID is claimed only after the owner check. An untrusted machine-wide file for ID
            // "A" therefore does not block a per-user file for "A", which is accepted.
            if (!knownIDs.insert(plugin.pluginID).second) {
                file.verdict = RegistrationVerdict::Overridden;
                continue;
            }
            scan.registrations.push_back(std::move(plugin));
        }
    }
    return scan;
}

// The whole scan is built; the per-file entries are then dropped.
std::vector<PluginInfo> loadRegistrations() { return scanRegistrations().registrations; }

} // namespace crashreporter
