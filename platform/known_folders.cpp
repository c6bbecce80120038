/*
 * Maps each folder kind to a path: three kinds come straight from the platform part, while
 * Documents and the per-user folder are composed from them by path appends.
 */
#include "platform/known_folders.h"

namespace crashreporter {

std::filesystem::path knownFolderPath(KnownFolder kind) {
    switch (kind) {
    case KnownFolder::UserProfile:
    case KnownFolder::ProgramData:
    case KnownFolder::AppData: return platformBaseFolder(kind);
    case KnownFolder::Documents: return platformBaseFolder(KnownFolder::UserProfile) / "Documents";
    case KnownFolder::Temp: return temporaryFolder();
    }
    // Only a code outside the enumeration gets here.
    return {};
}

std::filesystem::path appDataFolder() {
    return knownFolderPath(KnownFolder::AppData) / "Vostel Software" / "Crash Reporter";
}

} // namespace crashreporter
