#include "platform/known_folders.h"

#include <cstdlib>
#include <string>

namespace crashreporter {

std::filesystem::path environmentPath(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return value ? std::filesystem::path(value) : std::filesystem::path();
}

// XDG base folders stand for the Windows ones: the home folder for the user's
// profile, XDG_CONFIG_HOME for the roaming application data, and the first of
// XDG_CONFIG_DIRS for the machine-wide application data.
std::filesystem::path platformBaseFolder(KnownFolder kind) {
    switch (kind) {
    case KnownFolder::UserProfile: return environmentPath("HOME");
    case KnownFolder::AppData: {
        std::filesystem::path configHome = environmentPath("XDG_CONFIG_HOME");
        if (!configHome.empty()) return configHome;
        std::filesystem::path home = environmentPath("HOME");
        return home / ".config";
    }
    case KnownFolder::ProgramData: {
        std::string configDirs = environmentPath("XDG_CONFIG_DIRS").native();
        std::string first = configDirs.substr(0, configDirs.find(':'));
        return first.empty() ? std::filesystem::path("/etc/xdg") : std::filesystem::path(first);
    }
    default: return {};
    }
}

std::filesystem::path temporaryFolder() {
    return std::filesystem::temp_directory_path(); // TMPDIR, else /tmp; raises when not a folder
}

} // namespace crashreporter
