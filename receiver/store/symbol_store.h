// The symbol store: makers' binaries and PDBs under storage/symbols/ in the
// layout symbol servers use, so that a debugger can be pointed at it:
//   <file name>/<identifier>/<file name>
// where the identifier of a PDB is its GUID (32 upper-case hex digits) and age
// (lower-case hex), and of a binary its TimeDateStamp (8 upper-case hex digits)
// and SizeOfImage (lower-case hex).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/durable_file.h"
#include "platform/mapped_file.h"

namespace crashreporter {

struct SymbolFilePath {
    std::string fileName;
    std::string identifier;
};

// The three parts of a request path below "/symbols/": nothing unless the two
// file names are the same harmless name (no separators, no control characters,
// not "." or "..", at most 255 bytes) and the identifier is 9 to 40 hex digits.
std::optional<SymbolFilePath> parseSymbolFilePath(std::string_view parts);

// Where the file lives under the store's folder.
std::filesystem::path symbolFileLocation(const std::filesystem::path& symbolsFolder, const SymbolFilePath& path);

enum class SymbolPlacement {
    Placed,       // a new file
    AlreadyThere, // the store had it; the new copy is dropped
    Failed,       // it could not be made durable
};

// Puts a checked upload at its place, made durable; an existing file wins,
// unless `replaceExisting` (the stored one broke processing).
SymbolPlacement placeSymbolFile(TemporaryFile& file, const std::filesystem::path& symbolsFolder,
                                const SymbolFilePath& path, bool replaceExisting = false);

// The store's files as a processing job reads them: each binary mapped once,
// at most `maxFileBytes` each.
class StoredSymbolFiles {
public:
    StoredSymbolFiles(std::filesystem::path symbolsFolder, std::uint64_t maxFileBytes)
        : symbolsFolder_(std::move(symbolsFolder)), maxFileBytes_(maxFileBytes) {}

    // The bytes of the file stored under this name and identifier; nothing when
    // there is none. They stay valid as long as this object.
    std::optional<std::span<const std::byte>> file(const std::string& fileName, const std::string& identifier);
    // Where such a file would be, when it is there.
    std::optional<std::filesystem::path> existingFile(const std::string& fileName, const std::string& identifier) const;

private:
    std::filesystem::path symbolsFolder_;
    std::uint64_t maxFileBytes_;
    std::map<std::string, std::optional<MappedFile>> mapped_;
};

} // namespace crashreporter
