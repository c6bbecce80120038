// The limits of the child processes that read what came from outside: a
// processing job, a symbol file's check, a fetched cabinet's unpacking.
#pragma once

#include "platform/limited_process.h"

namespace crashreporter {

// The limits a run of a processing job is under, and why: a walk reads the
// stack and the modules it names, bounded in the walker (a job peaks at a few
// MiB); 3 GiB of address space holds the processor and the largest binary and
// PDB it maps (maxSymbolBytes is 2 GiB); 8 CPU seconds and 10 s of wall time
// are far beyond a real job's tenth of a second. Reading PDBs has its own
// budget inside them (symbolReadingCpu, 5 s). A job runs at most twice (again
// without a PDB that broke the first run), so it holds a runner for at most
// about 20 s.
ProcessLimits defaultProcessingLimits();
// The limits of checking one uploaded symbol file (--identify): what processing
// will read of a PDB is opened once, in well under a second for a real file.
ProcessLimits symbolCheckLimits();

} // namespace crashreporter
