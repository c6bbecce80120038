// The POSIX program: the same pass; arguments are ignored, exit status is 0.
#include "app/crash_reporter.h"
#include "app/single_instance.h"

int main() {
    if (!crashreporter::acquireSingleInstance()) return 0;
    try {
        crashreporter::CrashReporter reporter;
        reporter.run();
    } catch (...) {
    }
    return 0;
}
