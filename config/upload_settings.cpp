/*
 * Turns the two settings files, machine-wide first, into one state each for the run report and one
 * uploads-off flag. parseSettings judges a text alone. readUploadSettings adds the read status
 * and, for the machine-wide file, the owner check. The flag only ever moves from false to true, so
 * no file's "on" undoes another's "off".
 */
#include "config/upload_settings.h"

#include "json/json_parser.h"
#include "platform/file_owner.h"
#include "platform/file_system.h"
#include "platform/known_folders.h"
#include "text/ascii_case.h"

namespace crashreporter {

std::string_view settingsFileStateText(SettingsFileState state) {
    switch (state) {
    case SettingsFileState::Missing: return "missing";
    case SettingsFileState::UploadsOff: return "uploads-off";
    case SettingsFileState::UploadsOn: return "uploads-on";
    case SettingsFileState::NotJson: return "ignored-not-json";
    case SettingsFileState::UnknownValue: return "ignored-unknown-value";
    case SettingsFileState::UntrustedOwner: return "ignored-untrusted-owner";
    case SettingsFileState::Unreadable: return "ignored-unreadable";
    }
    // Every enumerator returns inside the switch; this is reached only for a value outside them.
    return "missing";
}

namespace {

} // namespace

SettingsFileState parseSettings(std::string_view text) {
    // A privacy switch fails closed: the byte-order mark that Windows editors and
    // PowerShell 5.1 put first, and "OFF" or "Off", still switch uploads off.
    constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
    // The mark is stripped before parsing, so a file that begins with it is still judged by its
    // content.
    if (text.starts_with(byteOrderMark)) text.remove_prefix(byteOrderMark.size());
    JsonValue document = parseJson(text);
    if (!document.isObject()) return SettingsFileState::NotJson;
    const JsonValue& uploads = document.get("uploads");
    // The value must be a string: {"uploads": false} gives UnknownValue. Case is ignored only for
    // ASCII letters.
    if (uploads.isString() && equalsIgnoringAsciiCase(uploads.stringValue(), "off")) return SettingsFileState::UploadsOff;
    if (uploads.isString() && equalsIgnoringAsciiCase(uploads.stringValue(), "on")) return SettingsFileState::UploadsOn;
    return SettingsFileState::UnknownValue;
}

std::vector<std::filesystem::path> settingsFilePaths() {
    return {
        knownFolderPath(KnownFolder::ProgramData) / "Vostel Software" / "Crash Reporter" / "settings.json",
        appDataFolder() / "settings.json",
    };
}

UploadSettings readUploadSettings() {
    UploadSettings settings;
    std::vector<std::filesystem::path> paths = settingsFilePaths();
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SettingsFile& file = settings.files.emplace_back();
        file.path = paths[i];
        // Index 0 is the machine-wide file, by settingsFilePaths' order.
        file.machineWide = i == 0;
        std::string text;
        // A file held open by another process counts as unreadable, not missing. Neither state
        // changes uploadsOff.
        switch (readWholeFile(paths[i], text)) {
        case ReadStatus::Missing: file.state = SettingsFileState::Missing; continue;
        case ReadStatus::Failed:
        case ReadStatus::InUse: file.state = SettingsFileState::Unreadable; continue;
        case ReadStatus::Read: break;
        }
        file.state = parseSettings(text);
        // Like machine-wide registrations: only an administrator or this user speaks for the machine.
        if (file.machineWide && file.state != SettingsFileState::NotJson &&
            fileOwnerTrust(paths[i]) != FileTrust::Trusted)
            file.state = SettingsFileState::UntrustedOwner;
        // This runs after the owner check, so an untrusted machine-wide "off" is reported but does
        // not switch uploads off. NotJson skips the check because it is ignored either way.
        if (file.state == SettingsFileState::UploadsOff) settings.uploadsOff = true;
    }
    return settings;
}

} // namespace crashreporter
