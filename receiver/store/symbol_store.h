// The symbol store: makers' binaries and PDBs under storage/symbols/ in the
// layout symbol servers use, so that a debugger can be pointed at it:
//   <file name>/<identifier>/<file name>
// where the identifier of a PDB is its GUID (32 upper-case hex digits) and age
// (lower-case hex), and of a binary its TimeDateStamp (8 upper-case hex digits)
// and SizeOfImage (lower-case hex).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/durable_file.h"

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

// Puts a checked upload at its place, made durable; an existing file wins.
SymbolPlacement placeSymbolFile(TemporaryFile& file, const std::filesystem::path& symbolsFolder,
                                const SymbolFilePath& path);

} // namespace crashreporter
