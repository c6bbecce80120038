// Takes the one minidump out of an uploaded ZIP file on disk: finds the central
// directory from the back of the file, checks the single entry, and streams its
// data through the decoder into `output`, hashing what it writes. Only the end
// records, the directory and 64 KiB pieces of data are ever in memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/durable_file.h"

namespace crashreporter {

struct ExtractedDump {
    std::string entryName;
    std::uint64_t size = 0;
    std::string sha256; // lower-case hex
    std::string error;  // empty on success; otherwise a reason for the uploader
    bool storageFailed = false; // the error is the server's own (writing failed), not the upload's
};

// True when the name ends with ".dmp", ASCII letters in any case.
bool hasDumpExtension(std::string_view entryName);

// Reads the ZIP in `zip` and writes its single ".dmp" entry to `output` (at its
// current position). Entries larger than `maxDumpBytes`, or that expand more
// than `maxExpansionRatio` times their compressed size, are refused before any
// data is written (the decoder holds the data to the sizes the directory gives).
ExtractedDump extractSingleDump(const FileDescriptor& zip, const FileDescriptor& output, std::uint64_t maxDumpBytes,
                                std::uint64_t maxExpansionRatio);

} // namespace crashreporter
