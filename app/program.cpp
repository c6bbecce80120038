#include "app/program.h"

#include "app/crash_reporter.h"
#include "platform/single_instance.h"

namespace crashreporter {

int runProgram() {
    if (!acquireSingleInstance()) return 0;
    try {
        CrashReporter reporter;
        reporter.run();
    } catch (...) {
        // The program has no other exit status and shows nothing.
    }
    return 0;
}

} // namespace crashreporter
