// The one way a symbol file enters the store, whether a maker uploaded it
// (PUT /symbols/...) or it was fetched from a symbol server: its own identity
// is read by the processor program in a limited child (a hostile PE or PDB is
// never parsed in the serving process) and must be the one its path names;
// then it is placed atomically, and every crash that lacked it is queued again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/durable_file.h"
#include "receiver/index/crash_index.h"
#include "receiver/store/symbol_store.h"

namespace crashreporter {

struct SymbolIntakeSettings {
    std::filesystem::path processorProgram; // run as: <program> --identify FILE
    std::filesystem::path symbolsFolder;
};

enum class SymbolIntake {
    Placed,        // a new file; the crashes that lacked it are pending again
    AlreadyThere,  // the store had it
    Unreadable,    // neither a PE nor a PDB, or the child could not read it
    WrongIdentity, // its identity is not the one in its path
    StoreFailed,   // it could not be made durable
};

struct SymbolIntakeResult {
    SymbolIntake outcome = SymbolIntake::StoreFailed;
    std::string reason;       // for Unreadable and WrongIdentity; raw text from the child
    std::int64_t requeued = 0; // crashes queued again (Placed)
};

SymbolIntakeResult takeSymbolFile(TemporaryFile& file, const SymbolFilePath& path,
                                  const SymbolIntakeSettings& settings, CrashIndex& index);

} // namespace crashreporter
