// Where a symbol file lies in the symbol store, in the layout that symbol
// servers and debuggers use (a file name, an identifier taken from the file
// itself, the file name again):
//   PDB:    symbols/<pdb name>/<GUID: 32 upper-case hex digits><age: lower-case hex>/<pdb name>
//   binary: symbols/<file name>/<TimeDateStamp: 8 upper-case hex digits><SizeOfImage: lower-case hex>/<file name>
// Pure functions: the uploader composes paths with them from the files it finds,
// and the receiver can check an uploaded file's identity against its path. The
// identifiers' text is pe_image's (CodeViewRecord::identifier, PeIdentity::identifier);
// store/symbol_store.h parses request paths.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "receiver/processing/pe_image.h"

namespace crashreporter {

// A PDB's identity: the GUID as the file stores it (Data1, Data2 and Data3
// little-endian, then Data4) and the age; the same as the CodeView (RSDS) record
// of the binary linked with it.
struct PdbIdentity {
    std::array<std::byte, 16> guid{};
    std::uint32_t age = 0;
    bool operator==(const PdbIdentity&) const = default;

    // "9FC701C13050B9764C4C4420504442E1": the GUID's 32 digits and the age.
    std::string identifier() const;
};

// The identity a binary's CodeView record names.
PdbIdentity pdbIdentityOf(const CodeViewRecord& record);

// A file name fit for the store: 1 to 255 bytes, no path separators, no control
// characters, not "." or "..".
bool isSymbolFileName(std::string_view name);

// "symbols/<name>/<identifier>/<name>", or nothing when the name is not fit.
std::optional<std::string> pdbSymbolPath(std::string_view pdbName, const PdbIdentity& identity);
std::optional<std::string> peSymbolPath(std::string_view fileName, const PeIdentity& identity);

// "Microsoft C/C++ MSF 7.00\r\n\x1a" "DS\0\0\0": the first 32 bytes of every PDB
// in the MSF 7.0 container that linkers of the last twenty years write.
inline constexpr std::size_t msf7MagicSize = 32;
bool hasMsf7Magic(std::span<const std::byte> head);

} // namespace crashreporter
