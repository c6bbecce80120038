/*
 * Maps request paths to files in the symbol store and places new uploads there.
 * parseSymbolFilePath accepts a name/identifier/name path through the two checks below, and
 * symbolFileLocation builds the same three levels on disk. placeSymbolFile moves a TemporaryFile
 * there unless a file is already present. StoredSymbolFiles looks files up the same way and keeps
 * each mapping, or the fact that there was none, per name and identifier for its lifetime.
 */
#include "receiver/store/symbol_store.h"

#include <system_error>

namespace crashreporter {
namespace {

// Refuses what could leave the folder or split into several levels: either kind of slash, a drive
// colon, control bytes and the two dot names.
bool isHarmlessFileName(std::string_view name) {
    if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
    for (char c : name) {
        auto byte = static_cast<unsigned char>(c);
        // The unsigned cast keeps bytes above 0x7F, such as UTF-8, allowed, while those below 0x20
        // and DEL fail.
        if (byte < 0x20 || byte == 0x7F || c == '/' || c == '\\' || c == ':') return false;
    }
    return true;
}

bool isIdentifier(std::string_view text) {
    // Either letter case is accepted, in any mix.
    if (text.size() < 9 || text.size() > 40) return false;
    for (char c : text) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
        if (!hex) return false;
    }
    return true;
}

} // namespace

std::optional<SymbolFilePath> parseSymbolFilePath(std::string_view parts) {
    // Splits at the first two slashes, and everything after the second is the last part.
    // "app.pdb/0123456789/app.pdb" gives name app.pdb and identifier 0123456789, while a deeper
    // path fails the name comparison.
    auto first = parts.find('/');
    if (first == std::string_view::npos) return std::nullopt;
    auto second = parts.find('/', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    std::string_view name = parts.substr(0, first);
    std::string_view identifier = parts.substr(first + 1, second - first - 1);
    std::string_view again = parts.substr(second + 1);
    if (name != again || !isHarmlessFileName(name) || !isIdentifier(identifier)) return std::nullopt;
    return SymbolFilePath{std::string(name), std::string(identifier)};
}

std::filesystem::path symbolFileLocation(const std::filesystem::path& symbolsFolder, const SymbolFilePath& path) {
    return symbolsFolder / path.fileName / path.identifier / path.fileName;
}

SymbolPlacement placeSymbolFile(TemporaryFile& file, const std::filesystem::path& symbolsFolder,
                                const SymbolFilePath& path, bool replaceExisting) {
    std::filesystem::path target = symbolFileLocation(symbolsFolder, path);
    std::error_code failure;
    // A job that has the old file mapped keeps reading it; the next finds the new one.
    if (replaceExisting) std::filesystem::remove(target, failure);
    if (std::filesystem::exists(target, failure)) return SymbolPlacement::AlreadyThere;
    std::filesystem::create_directories(target.parent_path(), failure);
    if (failure) return SymbolPlacement::Failed;
    // The new folders must survive a power cut too, up to the store's own folder.
    syncFolder(target.parent_path().parent_path());
    syncFolder(symbolsFolder);
    if (!file.placeAt(target)) return SymbolPlacement::Failed;
    // Of uploads of one new file at once, each may have found no file above;
    // link() lets one of them place it, and the others find it there.
    return file.tookItsPlace() ? SymbolPlacement::Placed : SymbolPlacement::AlreadyThere;
}

std::optional<std::filesystem::path> StoredSymbolFiles::existingFile(const std::string& fileName,
                                                                     const std::string& identifier) const {
    // Rebuilding the request form puts a lookup through the same checks as an upload path.
    auto path = parseSymbolFilePath(fileName + "/" + identifier + "/" + fileName);
    if (!path) return std::nullopt;
    std::filesystem::path location = symbolFileLocation(symbolsFolder_, *path);
    std::error_code failure;
    // An error while checking counts as not found.
    if (!std::filesystem::is_regular_file(location, failure)) return std::nullopt;
    return location;
}

std::optional<std::span<const std::byte>> StoredSymbolFiles::file(const std::string& fileName,
                                                                  const std::string& identifier) {
    std::string key = fileName + "/" + identifier;
    auto found = mapped_.find(key);
    if (found == mapped_.end()) {
        auto location = existingFile(fileName, identifier);
        // A missing file or a failed mapping is cached as nothing too, so later requests for that
        // key skip the disk.
        found = mapped_.emplace(key, location ? MappedFile::open(*location, maxFileBytes_) : std::nullopt).first;
    }
    if (!found->second) return std::nullopt;
    // std::map nodes do not move as entries are added, so earlier spans stay valid.
    return found->second->bytes();
}

} // namespace crashreporter
