/*
 * Lays out a small minidump image in memory for tests. build() writes a 32-byte header and a
 * directory of 12-byte entries. It then writes each selected stream's zero-filled body in the
 * fixed order module list, system info, exception, thread list, followed by module names, thread
 * stacks and finally the raw tail bytes. The offsets of what it places are written back into
 * members (stream RVAs, moduleNameRvas, stackRvas, tailRva), so a test can check or patch them
 * after calling build().
 */
#include "tests/support/minidump_builder.h"

namespace crashreporter::testing {
namespace {

// Grows the vector with zero bytes; later puts overwrite parts of that space.
void appendZeros(std::vector<std::byte>& bytes, std::size_t count) { bytes.resize(bytes.size() + count); }

// The current end of the image is the RVA the next appended item will get, narrowed to 32 bits.
std::uint32_t here(const std::vector<std::byte>& bytes) { return static_cast<std::uint32_t>(bytes.size()); }

} // namespace

// Each put helper writes little-endian at an offset that must already lie inside bytes: putU32 of
// 0x01020304 stores 04 03 02 01.
void putU16(std::vector<std::byte>& bytes, std::size_t offset, std::uint16_t value) {
    for (int i = 0; i < 2; ++i) bytes[offset + i] = static_cast<std::byte>(value >> (8 * i));
}
void putU32(std::vector<std::byte>& bytes, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::byte>(value >> (8 * i));
}
void putU64(std::vector<std::byte>& bytes, std::size_t offset, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes[offset + i] = static_cast<std::byte>(value >> (8 * i));
}

// Creates empty threads up to index if needed, then appends the low width bytes of word to that
// thread's stack, low byte first. Width 4 with 0x11223344 adds 44 33 22 11.
MinidumpBuilder& MinidumpBuilder::pushStackWord(std::size_t index, std::uint64_t word, unsigned width) {
    if (threads.size() <= index) threads.resize(index + 1);
    for (unsigned i = 0; i < width; ++i) threads[index].stack.push_back(static_cast<std::byte>(word >> (8 * i)));
    return *this;
}

// Although const, this method reassigns the RVA members on every call, so they must be mutable.
std::vector<std::byte> MinidumpBuilder::build() const {
    struct Stream {
        std::uint32_t type;
        std::uint32_t size;
        // Points at the member that receives this stream's offset once the stream is placed.
        std::uint32_t* rva;
    };
    std::vector<Stream> streams;
    // A module list is a 4-byte count plus 108 bytes per module, so two modules make 220 bytes.
    if (withModuleList) streams.push_back({4, 4 + 108 * static_cast<std::uint32_t>(modules.size()), &moduleListRva});
    if (withSystemInfo) streams.push_back({7, 56, &systemInfoRva});
    if (withException) streams.push_back({6, 168, &exceptionRva});
    if (withThreadList) streams.push_back({3, 4 + 48 * static_cast<std::uint32_t>(threads.size()), &threadListRva});

    std::vector<std::byte> bytes(32);
    putU32(bytes, 0, 0x504D444D);
    putU32(bytes, 4, 0xA793);
    putU32(bytes, 8, static_cast<std::uint32_t>(streams.size()));
    putU32(bytes, 12, 32);
    std::uint32_t directory = here(bytes);
    // Directory space is reserved before the bodies. With four streams it spans 32 to 80, and the
    // first body starts at offset 80.
    appendZeros(bytes, 12 * streams.size());

    for (std::size_t s = 0; s < streams.size(); ++s) {
        *streams[s].rva = here(bytes);
        putU32(bytes, directory + 12 * s, streams[s].type);
        putU32(bytes, directory + 12 * s + 4, streams[s].size);
        putU32(bytes, directory + 12 * s + 8, *streams[s].rva);
        appendZeros(bytes, streams[s].size);
    }
    if (withModuleList) {
        putU32(bytes, moduleListRva, static_cast<std::uint32_t>(modules.size()));
        moduleNameRvas.clear();
        for (std::size_t i = 0; i < modules.size(); ++i) {
            std::size_t record = moduleListRva + 4 + 108 * i;
            putU64(bytes, record, modules[i].base);
            putU32(bytes, record + 8, modules[i].size);
            putU32(bytes, record + 24, 0xFEEF04BD); // VS_FIXEDFILEINFO signature
            putU32(bytes, record + 32, modules[i].versionMS);
            putU32(bytes, record + 36, modules[i].versionLS);
            // A name placed in the tail leaves a 0 placeholder, which is filled in after the tail
            // is appended.
            if (nameInTail.contains(i)) {
                moduleNameRvas.push_back(0); // known once the tail is placed
                continue;
            }
            std::uint32_t nameRva = here(bytes);
            moduleNameRvas.push_back(nameRva);
            putU32(bytes, record + 20, nameRva);
            // Room for the length field, the UTF-16 units and a two-byte zero terminator. The
            // length counts only the units' bytes, so "ab" stores 4.
            appendZeros(bytes, 4 + 2 * modules[i].name.size() + 2);
            putU32(bytes, nameRva, static_cast<std::uint32_t>(2 * modules[i].name.size()));
            for (std::size_t c = 0; c < modules[i].name.size(); ++c)
                putU16(bytes, nameRva + 4 + 2 * c, static_cast<std::uint16_t>(modules[i].name[c]));
        }
    }
    // Of the zeroed system info and exception bodies, only the first field is set.
    if (withSystemInfo) putU16(bytes, systemInfoRva, processorArchitecture);
    if (withException) putU32(bytes, exceptionRva, exceptionThreadId);
    if (withThreadList) {
        putU32(bytes, threadListRva, static_cast<std::uint32_t>(threads.size()));
        stackRvas.clear();
        for (std::size_t j = 0; j < threads.size(); ++j) {
            std::size_t record = threadListRva + 4 + 48 * j;
            // Each thread's stack bytes follow the module names, and its record's size and offset
            // point at them.
            std::uint32_t stackRva = here(bytes);
            stackRvas.push_back(stackRva);
            putU32(bytes, record, threads[j].id);
            putU32(bytes, record + 32, static_cast<std::uint32_t>(threads[j].stack.size()));
            putU32(bytes, record + 36, stackRva);
            bytes.insert(bytes.end(), threads[j].stack.begin(), threads[j].stack.end());
        }
    }
    tailRva = here(bytes);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    if (withModuleList) {
        // Offsets in nameInTail are relative to the start of the tail; indexes beyond the module
        // list are ignored.
        for (const auto& [i, offset] : nameInTail) {
            if (i >= modules.size()) continue;
            moduleNameRvas[i] = tailRva + offset;
            putU32(bytes, moduleListRva + 4 + 108 * i + 20, moduleNameRvas[i]);
        }
    }
    return bytes;
}

} // namespace crashreporter::testing
