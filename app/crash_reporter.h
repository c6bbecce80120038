// The pass: one walk over the registrations and the crash dumps, uploading
// every new matching dump and recording the accepted ones.
#pragma once

#include <filesystem>
#include <vector>

#include "app/run_report.h"
#include "config/upload_ledger.h"

namespace crashreporter {

enum class PassMode {
    Upload,   // the program's pass: uploads, the ledger and the run report are written
    ReadOnly, // the check tool's: the same judgement, nothing sent or written
};

class CrashReporter {
public:
    explicit CrashReporter(PassMode mode = PassMode::Upload) : mode_(mode) {}

    // Collects the crash-dump folders, reads the settings, the ledger and the
    // registrations, judges every dump once for every registration, then uploads
    // each registration's new matches in turn. The ledger is saved after every
    // accepted upload, so a pass ended half-way re-sends at most the upload in
    // flight, and once more at the end. With uploads switched off nothing is sent
    // and the ledger is not touched. The run report is written last. Nothing
    // raised by one registration, dump or upload ends the pass.
    void run();

    std::vector<std::filesystem::path> crashDumpFolders;
    UploadLedger ledger;
    RunReport report;

private:
    PassMode mode_;
};

} // namespace crashreporter
