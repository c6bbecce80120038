/*
 * Pulls one file out of a cabinet held in memory, using libmspack with its own mspack_system so
 * nothing touches the disk. That system knows two names: reads of "cabinet" come from the given
 * bytes, each open with its own position, and writes to "entry" go to the caller's sink after a
 * running byte count is checked against maxBytes. unpackCabEntry checks the header, opens the
 * cabinet, picks the entry, extracts it and maps each failure to a CabUnpacking value, which
 * cabUnpackingText turns into a log phrase.
 */
#include "receiver/processing/cab_archive.h"

#include <mspack.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "text/ascii_case.h"

namespace crashreporter {
namespace {

// libmspack reads and writes through an mspack_system of the caller's: this one
// knows two "files", the cabinet's bytes in memory and the bounded sink.
constexpr const char* cabinetName = "cabinet";
constexpr const char* entryName = "entry";

// Derives from mspack_file so the handle libmspack passes back can be cast to it; position is used
// only by read, seek and tell.
struct MemoryFile : mspack_file {
    struct MemorySystem* system = nullptr;
    bool forWriting = false;
    std::uint64_t position = 0; // reading
};

// State shared by every open file: the input bytes, the limit, the caller's sink, the bytes
// written so far, and whether the limit was hit, which unpackCabEntry reads to tell TooLarge from
// Damaged.
struct MemorySystem {
    mspack_system calls{}; // first: libmspack hands this pointer back
    std::span<const std::byte> cabinet;
    std::uint64_t maxBytes = 0;
    const std::function<bool(std::span<const std::byte>)>* sink = nullptr;
    std::uint64_t written = 0;
    bool overLimit = false;
};

mspack_file* openFile(mspack_system* self, const char* name, int mode) {
    auto* system = reinterpret_cast<MemorySystem*>(self);
    bool reading = std::strcmp(name, cabinetName) == 0 && mode == MSPACK_SYS_OPEN_READ;
    bool writing = std::strcmp(name, entryName) == 0 && mode == MSPACK_SYS_OPEN_WRITE;
    // Any other name or mode fails the open, so libmspack can reach no other file.
    if (!reading && !writing) return nullptr;
    // Each open its own position: libmspack may hold the cabinet open twice.
    auto* file = new (std::nothrow) MemoryFile();
    if (file) {
        file->system = system;
        file->forWriting = writing;
    }
    return file;
}

void closeFile(mspack_file* file) { delete static_cast<MemoryFile*>(file); }

int readFile(mspack_file* handle, void* buffer, int bytes) {
    auto* file = static_cast<MemoryFile*>(handle);
    if (bytes < 0 || file->forWriting) return -1;
    std::span<const std::byte> cabinet = file->system->cabinet;
    // Reads past the end give 0 bytes: with 100 cabinet bytes at position 90, a read of 32 copies
    // 10 and leaves position at 100.
    std::uint64_t left = file->position < cabinet.size() ? cabinet.size() - file->position : 0;
    std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(left, static_cast<std::uint64_t>(bytes)));
    if (count > 0) std::memcpy(buffer, cabinet.data() + file->position, count);
    file->position += count;
    return static_cast<int>(count);
}

int writeFile(mspack_file* handle, void* buffer, int bytes) {
    auto* file = static_cast<MemoryFile*>(handle);
    MemorySystem& system = *file->system;
    if (bytes < 0 || !file->forWriting) return -1;
    // The limit is checked before the sink is called, so the sink never receives more than
    // maxBytes in all; overLimit records why the write failed.
    if (system.written + static_cast<std::uint64_t>(bytes) > system.maxBytes) {
        system.overLimit = true;
        return -1;
    }
    system.written += static_cast<std::uint64_t>(bytes);
    // A sink returning false fails the write, which ends as Damaged because overLimit stays false.
    if (!(*system.sink)(std::span(static_cast<const std::byte*>(buffer), static_cast<std::size_t>(bytes)))) return -1;
    return bytes;
}

int seekFile(mspack_file* handle, off_t offset, int mode) {
    auto* file = static_cast<MemoryFile*>(handle);
    if (file->forWriting) return -1;
    std::int64_t size = static_cast<std::int64_t>(file->system->cabinet.size());
    std::int64_t base = mode == MSPACK_SYS_SEEK_START ? 0
                        : mode == MSPACK_SYS_SEEK_CUR ? static_cast<std::int64_t>(file->position)
                        : mode == MSPACK_SYS_SEEK_END ? size
                                                      : -1;
    if (base < 0) return -1;
    std::int64_t target = base + static_cast<std::int64_t>(offset);
    // An unknown mode or a target outside 0..size fails; seeking exactly to the end is allowed.
    if (target < 0 || target > size) return -1;
    file->position = static_cast<std::uint64_t>(target);
    return 0;
}

off_t tellFile(mspack_file* handle) { return static_cast<off_t>(static_cast<MemoryFile*>(handle)->position); }

// Library messages are dropped; memory goes through malloc and free, and libmspack's copy takes
// the source first, hence the swapped arguments to memmove.
void ignoreMessage(mspack_file*, const char*, ...) {}
void* allocate(mspack_system*, std::size_t bytes) { return std::malloc(bytes); }
void release(void* pointer) { std::free(pointer); }
void copyBytes(void* from, void* to, std::size_t bytes) { std::memmove(to, from, bytes); }

struct DecompressorDeleter {
    void operator()(mscab_decompressor* decompressor) const { mspack_destroy_cab_decompressor(decompressor); }
};

std::string_view lastComponent(std::string_view name) {
    auto slash = name.find_last_of("\\/");
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Entries looked at, at most: a symbol server's cabinet holds one.
constexpr int maxEntries = 64;

} // namespace

CabUnpacking unpackCabEntry(std::span<const std::byte> cabinet, std::string_view wantedName, std::uint64_t maxBytes,
                            const std::function<bool(std::span<const std::byte>)>& sink) {
    // "MSCF": the cabinet header's signature.
    if (cabinet.size() < 4 || std::memcmp(cabinet.data(), "MSCF", 4) != 0) return CabUnpacking::NotACab;
    // system is declared before the decompressor, so it outlives it; the decompressor is given
    // &system.calls.
    MemorySystem system;
    system.calls = {openFile, closeFile, readFile, writeFile, seekFile, tellFile, ignoreMessage, allocate, release,
                    copyBytes, nullptr};
    system.cabinet = cabinet;
    system.maxBytes = maxBytes;
    system.sink = &sink;
    std::unique_ptr<mscab_decompressor, DecompressorDeleter> decompressor(
        mspack_create_cab_decompressor(&system.calls));
    if (!decompressor) return CabUnpacking::Damaged;
    // MSZIP blocks are checked (their checksums), not repaired.
    decompressor->set_param(decompressor.get(), MSCABD_PARAM_FIXMSZIP, 0);
    mscabd_cabinet* opened = decompressor->open(decompressor.get(), cabinetName);
    // A cabinet libmspack cannot open counts as not a cabinet rather than damaged.
    if (!opened) return CabUnpacking::NotACab;
    // Every return after a successful open goes through closeCabinet, so the cabinet is closed
    // before the unique_ptr destroys the decompressor.
    auto closeCabinet = [&](CabUnpacking result) {
        decompressor->close(decompressor.get(), opened);
        return result;
    };
    mscabd_file* chosen = nullptr;
    int entries = 0;
    // At most 64 entries are searched; names compare case-insensitively on their last component
    // after / or \, so "dir\Foo.PDB" matches "foo.pdb".
    for (mscabd_file* entry = opened->files; entry && entries < maxEntries; entry = entry->next, ++entries) {
        if (entry->filename && equalsIgnoringAsciiCase(lastComponent(entry->filename), wantedName)) {
            chosen = entry;
            break;
        }
    }
    // A cabinet with exactly one entry yields that entry even when its name differs.
    if (!chosen && opened->files && !opened->files->next) chosen = opened->files;
    if (!chosen) return closeCabinet(CabUnpacking::NoSuchFile);
    // The declared length is checked first; writeFile still counts the bytes actually written.
    if (chosen->length > maxBytes) return closeCabinet(CabUnpacking::TooLarge);
    int extracted = decompressor->extract(decompressor.get(), chosen, entryName);
    // A failed extraction is TooLarge only when writeFile hit the limit; a refusing sink or a bad
    // block gives Damaged.
    if (extracted != MSPACK_ERR_OK) return closeCabinet(system.overLimit ? CabUnpacking::TooLarge : CabUnpacking::Damaged);
    return closeCabinet(CabUnpacking::Unpacked);
}

std::string_view cabUnpackingText(CabUnpacking result) {
    switch (result) {
    case CabUnpacking::Unpacked: return "unpacked";
    case CabUnpacking::NotACab: return "not a cabinet";
    case CabUnpacking::NoSuchFile: return "the cabinet does not hold the file";
    case CabUnpacking::TooLarge: return "the file in the cabinet is larger than maxSymbolBytes";
    case CabUnpacking::Damaged: return "the cabinet is damaged";
    }
    // A value outside the enum gives an empty text.
    return "";
}

} // namespace crashreporter
