// The off switch: "settings.json" in the maker's per-user folder or in the
// machine-wide one, holding {"uploads": "off"}, stops every upload.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace crashreporter {

// What one settings file says. The text forms (settingsFileStateText) go into
// the run report: keep them stable.
enum class SettingsFileState {
    Missing,        // no file: uploads stay on
    UploadsOff,     // {"uploads": "off"}
    UploadsOn,      // {"uploads": "on"}
    NotJson,        // ignored: not one JSON object
    UnknownValue,   // ignored: "uploads" missing, or neither "on" nor "off"
    UntrustedOwner, // ignored: a machine-wide file another ordinary user could have written
    Unreadable,     // ignored: there, but it could not be read
};

std::string_view settingsFileStateText(SettingsFileState state);

struct SettingsFile {
    std::filesystem::path path;
    bool machineWide = false;
    SettingsFileState state = SettingsFileState::Missing;
};

struct UploadSettings {
    bool uploadsOff = false;          // either file says "off"
    std::vector<SettingsFile> files;  // machine-wide first, then the user's
};

// The state a settings file's text gives (never Missing, UntrustedOwner or Unreadable).
SettingsFileState parseSettings(std::string_view text);

// The two settings files, machine-wide first. Composes only.
std::vector<std::filesystem::path> settingsFilePaths();

// Reads both files. A machine-wide "off" cannot be overridden by the user's file:
// uploads are off when either file says so.
UploadSettings readUploadSettings();

} // namespace crashreporter
