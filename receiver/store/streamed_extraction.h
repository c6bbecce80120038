// Takes the one minidump out of an uploaded ZIP while the archive streams in,
// so the stored dump is written once and hashed on the way: the local header at
// the archive's start names the entry and its sizes, the entry's data goes
// through the decoder into `output`, and what follows the data (the central
// directory and the end records, a few hundred KiB at most for one entry) is
// kept in memory and checked against what was streamed before success.
//
// An archive whose local header defers its sizes to a data descriptor (bit 3)
// cannot be cut front to back; it is spooled to a file of its own and read
// from the back with extractSingleDump, as a rarer and slower path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/durable_file.h"
#include "receiver/store/dump_extraction.h"
#include "receiver/store/sha256.h"
#include "receiver/store/zip_reader.h"

namespace crashreporter {

class StreamedDumpExtraction {
public:
    // `output` receives the dump; `spoolFolder` takes the archive when it has a data descriptor.
    StreamedDumpExtraction(const FileDescriptor& output, std::filesystem::path spoolFolder, std::uint64_t maxDumpBytes,
                           std::uint64_t maxExpansionRatio);

    // The next bytes of the archive. False once the archive is refused or the
    // dump cannot be written; later calls are ignored and finish() says why.
    bool feed(std::span<const std::byte> bytes);
    // After the last byte: the dump's name, size and SHA-256, or the reason.
    ExtractedDump finish();

private:
    bool fail(std::string reason, bool storage = false);
    bool feedData(std::span<const std::byte> bytes);
    bool writeOut(std::span<const std::byte> piece);
    bool flushUnwritten();

    enum class Stage { LocalHeader, Data, Tail, Spool, Failed };
    const FileDescriptor& output_;
    std::filesystem::path spoolFolder_;
    std::uint64_t maxDumpBytes_;
    std::uint64_t maxExpansionRatio_;
    Stage stage_ = Stage::LocalHeader;
    std::vector<std::byte> pending_; // the local header while it arrives, then the tail
    ZipLocalHeader header_;
    std::unique_ptr<ZipEntryDecoder> decoder_;
    std::uint64_t dataReceived_ = 0;
    Sha256 hash_;
    // The body arrives in pieces of a few KiB; they reach the file in fewer,
    // larger writes, which cost the kernel about half as much per byte.
    std::vector<std::byte> unwritten_;
    std::optional<TemporaryFile> spool_;
    ExtractedDump failure_;
};

} // namespace crashreporter
