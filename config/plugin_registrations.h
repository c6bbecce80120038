// The plug-in registrations: one JSON file each, in a machine-wide and a
// per-user "Plugins" folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/plugin_info.h"

namespace crashreporter {

// What became of one registration file. The text forms (registrationVerdictText)
// go into the run report and the check tool: keep them stable.
enum class RegistrationVerdict {
    Accepted,
    NotJson,          // not one JSON object
    ByteOrderMark,    // starts with a UTF-8 byte-order mark, which JSON does not allow
    MissingPluginID,  // "pluginID" missing, not a string, or empty
    MissingCrashUrl,
    MissingApiKey,
    ControlCharacter, // "pluginID", "crashUrl" or "apiKey" holds a byte below 0x20 or 0x7F
    UntrustedOwner,   // a machine-wide file that another ordinary user could have written
    Overridden,       // an earlier file already registered the same pluginID
    Unreadable,       // the file could not be read
};

std::string_view registrationVerdictText(RegistrationVerdict verdict);

struct RegistrationFile {
    std::filesystem::path path;
    bool machineWide = false;
    RegistrationVerdict verdict = RegistrationVerdict::Unreadable;
    std::string pluginID; // when the file named one
};

struct RegistrationScan {
    std::vector<PluginInfo> registrations; // accepted, in load order
    std::vector<RegistrationFile> files;   // every ".json" file seen, in load order
};

// The two registration folders, machine-wide first. Composes only.
std::vector<std::filesystem::path> pluginFolders();

// The verdict on one file's text: a JSON object whose "pluginID", "crashUrl" and
// "apiKey" are non-empty strings without control characters ("name" may be
// missing, empty or hold anything). Fills `plugin` with what the file holds.
RegistrationVerdict checkRegistration(std::string_view text, PluginInfo& plugin);

// The registration in one file's text, when checkRegistration accepts it.
std::optional<PluginInfo> parseRegistration(std::string_view text);

// Every registration file of both folders, in load order, with its verdict. A
// machine-wide file is taken only from a trusted owner; the first file that
// registers a pluginID wins. Reports nothing.
RegistrationScan scanRegistrations();

// The accepted registrations of scanRegistrations.
std::vector<PluginInfo> loadRegistrations();

} // namespace crashreporter
