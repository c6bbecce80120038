// Symbols from a PDB, read with LLVM's native PDB reader (DebugInfo/PDB, no
// Windows needed): the PDB's identity, and for an address in its module the
// function (demangled here, once), the source file and line, and the calls
// inlined at that address as the PDB records them (S_INLINESITE).
//
// Addresses are RVAs: offsets from the module's load address, as a minidump's
// module list and the PDB's section contributions give them.
//
// The PDB comes from outside (a maker's build, uploaded): its size is capped and
// every llvm::Error ends as an error text here. LLVM's reader is not hardened
// against every crafted file, so a process that reads uploaded PDBs should run
// under limits of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "receiver/processing/crash_processor.h"
#include "receiver/processing/source_links.h"
#include "receiver/processing/symbol_paths.h"

namespace crashreporter {

inline constexpr std::uint64_t pdbDefaultMaxBytes = 2ull << 30;

// The identity as a binary's CodeView record names it: the info stream's GUID and
// the DBI stream's age (the one the linker wrote into the binary; the info
// stream's own age is the same for a freshly linked PDB and is used when there is
// no DBI stream).
struct PdbIdentityResult {
    PdbIdentity identity;
    std::string error; // empty on success
};
// `bytes`: a whole PDB file.
PdbIdentityResult readPdbIdentity(std::span<const std::byte> bytes);

// What processing will read, opened once when the PDB arrives: the DBI stream
// and its section headers and contributions, every module's stream named in its
// module list, the publics and their symbol records, and the TPI and IPI
// headers. Empty when all open; else the first problem found. LLVM's reader may
// still crash or loop on a crafted file: run this under limits too.
std::string pdbReadProblem(std::span<const std::byte> bytes);

// Where an address lies in the source.
struct SourceLocation {
    std::string function; // demangled
    std::string file;     // as the compiler recorded it; empty when unknown
    std::uint32_t line = 0;
};

struct PdbSymbolization {
    bool found = false;              // a function or public symbol covers the address
    bool fromPublicSymbol = false;   // only the public symbols (no line data) named it
    SourceLocation location;         // the function that holds the code, and where
    std::uint32_t functionRva = 0;
    // Calls inlined at the address, the innermost first: location.line is then
    // the line of the outermost call in location.function, and each entry's line
    // the line inside that inlined function.
    std::vector<SourceLocation> inlined;
};

class PdbSymbols {
public:
    struct OpenResult {
        std::unique_ptr<PdbSymbols> symbols;
        std::string error; // empty on success
    };
    // Reads the file (refused when larger than maxBytes) and opens it.
    static OpenResult open(const std::string& path, std::uint64_t maxBytes = pdbDefaultMaxBytes);
    // Opens a PDB held in memory; the bytes must outlive the PdbSymbols.
    static OpenResult fromBytes(std::span<const std::byte> bytes);

    ~PdbSymbols();
    PdbSymbols(const PdbSymbols&) = delete;
    PdbSymbols& operator=(const PdbSymbols&) = delete;

    const PdbIdentity& identity() const;
    // What the PDB says about one RVA; found is false when nothing covers it.
    PdbSymbolization symbolize(std::uint32_t rva) const;
    // The text of the "sourcelink" named stream (source_links.h), at most
    // maxSourceLinkMapBytes; empty when the PDB has none.
    std::string sourceLinkText() const;

private:
    struct Session;
    explicit PdbSymbols(std::unique_ptr<Session> session);
    std::unique_ptr<Session> session_;
};

// A PDB as processing asks for a module's debug information.
class PdbModuleDebugInfo final : public ModuleDebugInfo {
public:
    explicit PdbModuleDebugInfo(std::unique_ptr<PdbSymbols> symbols) : symbols_(std::move(symbols)) {}
    std::optional<SymbolizedAddress> symbolize(std::uint32_t rva) override;

private:
    std::unique_ptr<PdbSymbols> symbols_;
    std::optional<std::optional<SourceLinkMap>> sourceLinks_; // read at the first frame with a file
};

} // namespace crashreporter
