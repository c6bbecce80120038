/*
 * Opens PDB files with LLVM's native reader and answers, for one RVA, which function, source line
 * and inlined calls hold it. readPdbIdentity and pdbReadProblem each parse the MSF container with
 * a PDBFile that lives only for the call. pdbReadProblem also opens the DBI, module, publics,
 * symbol, TPI and IPI streams, so a file that fails there is refused before processing.
 * PdbSymbols::fromBytes builds a NativeSession, rejects files whose section contributions name
 * sections that are not in the header table, and caches the identity in a Session; open reads a
 * file into memory and hands the bytes to that Session once fromBytes succeeds. symbolize tries
 * procedure records first and public symbols second, then adds line and inline data, which
 * PdbModuleDebugInfo converts and decorates with a lazily parsed source-link URL.
 */
#include "receiver/processing/pdb_symbols.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "llvm/DebugInfo/CodeView/GUID.h"
#include "llvm/DebugInfo/PDB/IPDBEnumChildren.h"
#include "llvm/DebugInfo/PDB/IPDBLineNumber.h"
#include "llvm/DebugInfo/PDB/IPDBSourceFile.h"
#include "llvm/DebugInfo/PDB/Native/DbiModuleDescriptor.h"
#include "llvm/DebugInfo/PDB/Native/DbiModuleList.h"
#include "llvm/DebugInfo/PDB/Native/DbiStream.h"
#include "llvm/DebugInfo/PDB/Native/ModuleDebugStream.h"
#include "llvm/DebugInfo/PDB/Native/PublicsStream.h"
#include "llvm/DebugInfo/PDB/Native/SymbolStream.h"
#include "llvm/DebugInfo/PDB/Native/TpiStream.h"
#include "llvm/DebugInfo/PDB/Native/ISectionContribVisitor.h"
#include "llvm/DebugInfo/PDB/Native/RawTypes.h"
#include "llvm/Object/COFF.h"
#include "llvm/DebugInfo/PDB/Native/InfoStream.h"
#include "llvm/DebugInfo/PDB/Native/NativeSession.h"
#include "llvm/DebugInfo/PDB/Native/PDBFile.h"
#include "llvm/DebugInfo/PDB/PDBSymbolFunc.h"
#include "llvm/DebugInfo/PDB/PDBSymbolPublicSymbol.h"
#include "llvm/Demangle/Demangle.h"
#include "llvm/Support/Allocator.h"
#include "llvm/Support/BinaryByteStream.h"
#include "llvm/Support/BinaryStreamReader.h"
#include "llvm/DebugInfo/MSF/MappedBlockStream.h"
#include "llvm/Support/Error.h"
#include "llvm/Support/MemoryBuffer.h"

namespace crashreporter {

// State for one opened PDB: the LLVM session reads from memory that ownedBytes keeps alive when
// open() read the file, and identity is computed once when the PDB is opened.
struct PdbSymbols::Session {
    // Empty after fromBytes, where the caller must keep the bytes alive instead.
    std::vector<std::byte> ownedBytes; // when opened from a file
    std::unique_ptr<llvm::pdb::IPDBSession> pdb;
    PdbIdentity identity;
};

namespace {

// llvm::toString consumes the error, so the llvm::Error counts as handled and does not assert when
// it is destroyed unchecked.
std::string errorText(llvm::Error error) {
    return llvm::toString(std::move(error));
}

// getMemBuffer only points into the bytes rather than copying them, so every reader built on the
// buffer depends on them staying alive; no terminator is demanded because PDB data is binary.
std::unique_ptr<llvm::MemoryBuffer> bufferOver(std::span<const std::byte> bytes) {
    llvm::StringRef data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return llvm::MemoryBuffer::getMemBuffer(data, "pdb", /*RequiresNullTerminator=*/false);
}

// Symbol names in PDBs: procedure records carry the qualified name as the
// compiler printed it; public symbols carry the linker's (MSVC "?..." or
// Itanium "_Z..." for MinGW) mangled name.
std::string demangledName(const std::string& name) {
    // Only names starting with '?' or "_Z" go to the demangler: a procedure name such as "ns::f"
    // comes back as it is, and an empty name is returned unchanged.
    if (name.empty() || (name[0] != '?' && name.rfind("_Z", 0) != 0)) return name;
    return llvm::demangle(name);
}

// The GUID comes from the info stream and the age from the DBI stream when one opens, else from
// the info stream. Only a missing info stream produces an error; a failing DBI stream is ignored.
PdbIdentityResult identityOf(llvm::pdb::PDBFile& file) {
    PdbIdentityResult result;
    auto info = file.getPDBInfoStream();
    if (!info) {
        result.error = "no PDB info stream: " + errorText(info.takeError());
        return result;
    }
    llvm::codeview::GUID guid = info->getGuid();
    std::memcpy(result.identity.guid.data(), guid.Guid, result.identity.guid.size());
    result.identity.age = info->getAge();
    // The DBI stream's age is the one the linker writes into the binary.
    if (file.hasPDBDbiStream()) {
        auto dbi = file.getPDBDbiStream();
        if (dbi)
            result.identity.age = dbi->getAge();
        else
            llvm::consumeError(dbi.takeError());
    }
    return result;
}

// The line number is always copied; the file name only when the session resolves the source file
// id, otherwise file stays empty.
SourceLocation locationOf(const llvm::pdb::IPDBSession& session, const llvm::pdb::IPDBLineNumber& line) {
    SourceLocation location;
    location.line = line.getLineNumber();
    if (auto file = session.getSourceFileById(line.getSourceFileId())) location.file = file->getFileName();
    return location;
}

// A public symbol has no size: the nearest one before any address is found. It
// names the address only when a module's section contribution holds it.
bool coveredBySectionContribution(llvm::pdb::IPDBSession& session, std::uint32_t rva) {
    // moduleIndex is filled but not used: only whether some module's contribution holds the RVA
    // matters. The downcast holds because fromBytes creates every session as a NativeSession.
    std::uint16_t moduleIndex = 0;
    return static_cast<llvm::pdb::NativeSession&>(session).moduleIndexForVA(rva, moduleIndex);
}

// LLVM 14's NativeSession::getRVAFromSectOffset reads the section header one past
// the last for a section number past the end (and a null one when there are no
// headers), and every address look-up goes through it for each section
// contribution. Such a PDB is refused here: section headers present, and every
// contribution (DBI stream, section contribution substream) in one of them.
std::string sectionProblem(llvm::pdb::PDBFile& file) {
    // Section numbers in contributions are 1-based: with 3 headers, ISect 1 to 3 pass, while 0 or
    // 4 sets outside.
    auto dbi = file.getPDBDbiStream();
    if (!dbi) return "no DBI stream: " + errorText(dbi.takeError());
    std::size_t sectionCount = dbi->getSectionHeaders().size();
    if (sectionCount == 0) return "no section headers";
    struct Checker final : llvm::pdb::ISectionContribVisitor {
        std::size_t sectionCount = 0;
        bool outside = false;
        void visit(const llvm::pdb::SectionContrib& contribution) override {
            if (contribution.ISect == 0 || contribution.ISect > sectionCount) outside = true;
        }
        // A SectionContrib2 is checked through its base record, so both contribution formats get
        // the same range test.
        void visit(const llvm::pdb::SectionContrib2& contribution) override { visit(contribution.Base); }
    } checker;
    checker.sectionCount = sectionCount;
    // Every contribution is visited, and outside stays set once any one fails.
    dbi->visitSectionContributions(checker);
    if (checker.outside) return "a section contribution names a section the PDB does not have";
    return {};
}

} // namespace

// Parses only the MSF headers and the stream directory, which is enough to open the info and DBI
// streams; nothing but the copied identity outlives the call.
PdbIdentityResult readPdbIdentity(std::span<const std::byte> bytes) {
    // The magic check comes first, so input that is not an MSF 7.0 file never reaches LLVM's
    // parser.
    if (!hasMsf7Magic(bytes)) return {{}, "not a PDB (no MSF 7.0 header)"};
    llvm::BumpPtrAllocator allocator;
    auto stream = std::make_unique<llvm::MemoryBufferByteStream>(bufferOver(bytes), llvm::support::little);
    llvm::pdb::PDBFile file("pdb", std::move(stream), allocator);
    if (auto error = file.parseFileHeaders()) return {{}, "bad MSF header: " + errorText(std::move(error))};
    if (auto error = file.parseStreamData()) return {{}, "bad stream directory: " + errorText(std::move(error))};
    return identityOf(file);
}

// Each check returns its text at the first failure; the empty string is returned only after every
// stream listed in the header comment has opened.
std::string pdbReadProblem(std::span<const std::byte> bytes) {
    if (!hasMsf7Magic(bytes)) return "not a PDB (no MSF 7.0 header)";
    llvm::BumpPtrAllocator allocator;
    auto stream = std::make_unique<llvm::MemoryBufferByteStream>(bufferOver(bytes), llvm::support::little);
    llvm::pdb::PDBFile file("pdb", std::move(stream), allocator);
    if (auto error = file.parseFileHeaders()) return "bad MSF header: " + errorText(std::move(error));
    if (auto error = file.parseStreamData()) return "bad stream directory: " + errorText(std::move(error));
    if (auto identity = identityOf(file); !identity.error.empty()) return identity.error;
    if (auto problem = sectionProblem(file); !problem.empty()) return problem;
    auto dbi = file.getPDBDbiStream();
    if (!dbi) return "no DBI stream: " + errorText(dbi.takeError());
    // LLVM 14 opens a module's stream by its index without checking it
    // (NativeSession::getModuleDebugStream): each is checked and read here.
    const llvm::pdb::DbiModuleList& modules = dbi->modules();
    for (std::uint32_t index = 0; index < modules.getModuleCount(); ++index) {
        llvm::pdb::DbiModuleDescriptor module = modules.getModuleDescriptor(index);
        std::uint16_t streamIndex = module.getModuleStreamIndex();
        // Modules without a debug stream carry kInvalidStreamIndex and are skipped rather than
        // reported.
        if (streamIndex == llvm::pdb::kInvalidStreamIndex) continue;
        // safelyCreateIndexedStream checks the index against the stream directory and returns an
        // error instead of opening a stream that is not there.
        auto moduleStream = file.safelyCreateIndexedStream(streamIndex);
        if (!moduleStream)
            return "module " + std::to_string(index) + " names a missing stream: " + errorText(moduleStream.takeError());
        llvm::pdb::ModuleDebugStreamRef debugStream(module, std::move(*moduleStream));
        // reload parses the module stream's contents, so a corrupt module is reported here, with
        // its index, rather than during symbolization.
        if (auto error = debugStream.reload())
            return "module " + std::to_string(index) + "'s stream: " + errorText(std::move(error));
    }
    // A PDB without publics has none to read; one that names them must hold them.
    if (file.hasPDBPublicsStream()) {
        auto publics = file.getPDBPublicsStream();
        if (!publics) return "publics stream: " + errorText(publics.takeError());
    }
    if (file.hasPDBSymbolStream()) {
        auto records = file.getPDBSymbolStream();
        if (!records) return "symbol record stream: " + errorText(records.takeError());
    }
    // TPI has no presence check like the other streams, so a PDB whose TPI stream fails to open is
    // refused.
    auto types = file.getPDBTpiStream();
    if (!types) return "TPI stream: " + errorText(types.takeError());
    if (file.hasPDBIpiStream()) {
        auto ids = file.getPDBIpiStream();
        if (!ids) return "IPI stream: " + errorText(ids.takeError());
    }
    return {};
}

// Private: instances come only from fromBytes, which has already validated the session.
PdbSymbols::PdbSymbols(std::unique_ptr<Session> session) : session_(std::move(session)) {}
PdbSymbols::~PdbSymbols() = default;

PdbSymbols::OpenResult PdbSymbols::fromBytes(std::span<const std::byte> bytes) {
    if (!hasMsf7Magic(bytes)) return {nullptr, "not a PDB (no MSF 7.0 header)"};
    auto session = std::make_unique<Session>();
    // createFromPdb takes the MemoryBuffer, which only points at bytes, and stores the session in
    // session->pdb.
    if (auto error = llvm::pdb::NativeSession::createFromPdb(bufferOver(bytes), session->pdb))
        return {nullptr, "cannot read the PDB: " + errorText(std::move(error))};
    auto& native = static_cast<llvm::pdb::NativeSession&>(*session->pdb);
    // sectionProblem must pass before any address look-up can run against this session.
    if (auto problem = sectionProblem(native.getPDBFile()); !problem.empty()) return {nullptr, problem};
    auto identity = identityOf(native.getPDBFile());
    if (!identity.error.empty()) return {nullptr, identity.error};
    session->identity = identity.identity;
    // Plain new is used because make_unique cannot reach the private constructor.
    return {std::unique_ptr<PdbSymbols>(new PdbSymbols(std::move(session))), {}};
}

// Reads the whole regular file into a vector with pread, then opens it through fromBytes.
PdbSymbols::OpenResult PdbSymbols::open(const std::string& path, std::uint64_t maxBytes) {
    int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return {nullptr, "cannot open " + path + ": " + std::strerror(errno)};
    // Closer closes the descriptor on every return path, including the error returns below.
    struct Closer {
        int descriptor;
        ~Closer() { ::close(descriptor); }
    } closer{descriptor};
    struct stat status {};
    // Directories, pipes and devices are refused, since their st_size does not give the length of
    // readable content.
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) return {nullptr, path + " is not a file"};
    auto size = static_cast<std::uint64_t>(status.st_size);
    // The cap is applied before allocating: with the default of 2 GiB, a 3 GiB file is refused
    // without reserving any memory.
    if (size > maxBytes) return {nullptr, path + " is larger than " + std::to_string(maxBytes) + " bytes"};

    std::vector<std::byte> bytes(size);
    std::uint64_t done = 0;
    while (done < size) {
        // Each pread starts at offset done, so a partial read resumes where the previous one
        // stopped.
        ssize_t count = ::pread(descriptor, bytes.data() + done, size - done, static_cast<off_t>(done));
        if (count < 0 && errno == EINTR) continue;
        // A zero count means the file ended before the size fstat gave, and this is treated as a
        // read failure.
        if (count <= 0) return {nullptr, "cannot read " + path};
        done += static_cast<std::uint64_t>(count);
    }
    auto result = fromBytes(bytes);
    // Moving the vector transfers its heap block, so the pointers the session holds into it stay
    // valid.
    if (result.symbols) result.symbols->session_->ownedBytes = std::move(bytes); // the buffer's storage does not move
    return result;
}

const PdbIdentity& PdbSymbols::identity() const { return session_->identity; }

// Every failure is consumed and yields an empty string, the same result as a PDB with no
// sourcelink stream.
std::string PdbSymbols::sourceLinkText() const {
    auto& file = static_cast<llvm::pdb::NativeSession&>(*session_->pdb).getPDBFile();
    auto info = file.getPDBInfoStream();
    if (!info) {
        llvm::consumeError(info.takeError());
        return {};
    }
    // The name linkers give the stream (MSVC's and lld's /SOURCELINK).
    auto index = info->getNamedStreamIndex("sourcelink");
    if (!index) {
        llvm::consumeError(index.takeError());
        return {};
    }
    auto stream = file.safelyCreateIndexedStream(*index);
    if (!stream) {
        llvm::consumeError(stream.takeError());
        return {};
    }
    const std::uint64_t length = (*stream)->getLength();
    // An empty stream or one above the cap gives an empty string, so the caller cannot tell these
    // cases from an absent stream.
    if (length == 0 || length > maxSourceLinkMapBytes) return {};
    llvm::BinaryStreamReader reader(**stream);
    llvm::ArrayRef<std::uint8_t> bytes;
    if (auto error = reader.readBytes(bytes, static_cast<std::uint32_t>(length))) {
        llvm::consumeError(std::move(error));
        return {};
    }
    // The bytes are copied into the string, so the result does not refer to the stream.
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Procedure records win. Public symbols are consulted only when no procedure covers the RVA and a
// section contribution holds it, because without a size the nearest preceding public would
// otherwise name any address.
PdbSymbolization PdbSymbols::symbolize(std::uint32_t rva) const {
    using namespace llvm::pdb;
    PdbSymbolization result;
    IPDBSession& session = *session_->pdb;

    std::unique_ptr<PDBSymbol> function = session.findSymbolByRVA(rva, PDB_SymType::Function);
    if (auto* procedure = llvm::dyn_cast_or_null<PDBSymbolFunc>(function.get())) {
        result.found = true;
        result.location.function = demangledName(procedure->getName());
        result.functionRva = procedure->getRelativeVirtualAddress();
    } else if (auto symbol = coveredBySectionContribution(session, rva)
                                 ? session.findSymbolByRVA(rva, PDB_SymType::PublicSymbol)
                                 : nullptr) {
        // symbol is non-null in this branch, so dyn_cast needs no null check.
        if (auto* publicSymbol = llvm::dyn_cast<PDBSymbolPublicSymbol>(symbol.get())) {
            result.found = true;
            result.fromPublicSymbol = true;
            result.location.function = demangledName(publicSymbol->getName());
            result.functionRva = publicSymbol->getRelativeVirtualAddress();
        }
    }
    if (!result.found) return result;

    // The procedure's own line table: at inlined code, the line of the outermost call.
    if (auto lines = session.findLineNumbersByRVA(rva, 1)) {
        if (auto line = lines->getNext()) {
            auto location = locationOf(session, *line);
            result.location.file = std::move(location.file);
            result.location.line = location.line;
        }
    }
    // Line data is still attached to a public-symbol match, but inline frames are read only from a
    // procedure symbol.
    if (!function || result.fromPublicSymbol) return result;

    // Each inline site covering the address (S_INLINESITE, innermost first), with
    // the line inside the inlined function from its binary annotations. LLVM 14
    // answers these by VA only; the session's load address is 0, so VA = RVA.
    if (auto frames = function->findInlineFramesByVA(rva)) {
        while (auto frame = frames->getNext()) {
            SourceLocation inlined;
            inlined.function = demangledName(frame->getName());
            if (auto lines = frame->findInlineeLinesByVA(rva, 1)) {
                if (auto line = lines->getNext()) {
                    auto location = locationOf(session, *line);
                    inlined.file = std::move(location.file);
                    inlined.line = location.line;
                }
            }
            result.inlined.push_back(std::move(inlined));
            // The cap stops the loop even when a malformed PDB lists an unbounded chain of inline
            // sites.
            if (result.inlined.size() >= 64) break; // nesting deeper than any compiler makes
        }
    }
    return result;
}

// Converts the PDB's answer into SymbolizedAddress, returning nullopt when nothing covers the RVA.
std::optional<SymbolizedAddress> PdbModuleDebugInfo::symbolize(std::uint32_t rva) {
    auto found = symbols_->symbolize(rva);
    if (!found.found) return std::nullopt;
    SymbolizedAddress address;
    address.function = std::move(found.location.function);
    address.file = std::move(found.location.file);
    address.line = found.location.line;
    // functionOffset is set only when the function starts at or before rva: a function at 0x1000
    // and rva 0x1010 give 0x10.
    if (found.functionRva <= rva) address.functionOffset = rva - found.functionRva;
    for (auto& call : found.inlined) address.inlined.push_back({std::move(call.function), std::move(call.file), call.line});
    if (!address.file.empty()) {
        // The outer optional records that parsing was tried, so the sourcelink stream is read and
        // parsed at most once even when it yields no map.
        if (!sourceLinks_) sourceLinks_ = SourceLinkMap::parse(symbols_->sourceLinkText());
        if (*sourceLinks_) address.sourceUrl = (*sourceLinks_)->urlFor(address.file);
    }
    return address;
}

} // namespace crashreporter
