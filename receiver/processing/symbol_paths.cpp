/*
 * Builds "symbols/<name>/<identifier>/<name>" store paths for PDBs and binaries once the name
 * passes the file-name check, and recognises a PDB by its first 32 bytes.
 */
#include "receiver/processing/symbol_paths.h"

#include <cstring>

namespace crashreporter {
namespace {

// For "a.pdb" and "ABC1" this gives "symbols/a.pdb/ABC1/a.pdb". The name appears twice and is not
// checked here, so callers check it first.
std::string composePath(std::string_view name, const std::string& identifier) {
    std::string path = "symbols/";
    path.append(name);
    path += '/';
    path += identifier;
    path += '/';
    path.append(name);
    return path;
}

} // namespace

// Goes through a CodeViewRecord so that a PDB yields the same identifier text as the binary record
// that names it.
std::string PdbIdentity::identifier() const {
    CodeViewRecord record;
    record.guid = guid;
    record.age = age;
    return record.identifier();
}

PdbIdentity pdbIdentityOf(const CodeViewRecord& record) { return {record.guid, record.age}; }

bool isSymbolFileName(std::string_view name) {
    if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
    for (char c : name) {
        // Cast to unsigned so that UTF-8 bytes of 0x80 and above pass instead of reading as
        // negative.
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '/' || c == '\\') return false;
    }
    return true;
}

std::optional<std::string> pdbSymbolPath(std::string_view pdbName, const PdbIdentity& identity) {
    if (!isSymbolFileName(pdbName)) return std::nullopt;
    return composePath(pdbName, identity.identifier());
}

std::optional<std::string> peSymbolPath(std::string_view fileName, const PeIdentity& identity) {
    if (!isSymbolFileName(fileName)) return std::nullopt;
    return composePath(fileName, identity.identifier());
}

bool hasMsf7Magic(std::span<const std::byte> head) {
    // The array is one byte longer than the compared size to hold the literal's terminating zero.
    // A head shorter than 32 bytes is refused before memcmp.
    static constexpr char magic[msf7MagicSize + 1] = "Microsoft C/C++ MSF 7.00\r\n\x1a" "DS\0\0\0";
    return head.size() >= msf7MagicSize && std::memcmp(head.data(), magic, msf7MagicSize) == 0;
}

} // namespace crashreporter
