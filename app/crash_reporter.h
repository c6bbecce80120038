// The pass: one walk over the registrations and the crash dumps, uploading
// every new matching dump and recording the accepted ones.
#pragma once

#include <filesystem>
#include <vector>

#include "config/upload_ledger.h"

namespace crashreporter {

class CrashReporter {
public:
    // Collects the crash-dump folders, loads the ledger and the registrations,
    // judges every dump once for every registration, then uploads each
    // registration's new matches in turn. The ledger is saved after every accepted
    // upload, so a pass ended half-way re-sends at most the upload in flight, and
    // once more at the end. Nothing raised by one registration, dump or upload
    // ends the pass.
    void run();

    std::vector<std::filesystem::path> crashDumpFolders;
    UploadLedger ledger;
};

} // namespace crashreporter
