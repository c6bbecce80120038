// The windowless Windows program: one guarded pass, exit status 0.
#include <windows.h>

#include "app/crash_reporter.h"
#include "app/single_instance.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    if (!crashreporter::acquireSingleInstance()) return 0;
    try {
        crashreporter::CrashReporter reporter;
        reporter.run();
    } catch (...) {
        // The program has one exit status; nothing is shown to the user.
    }
    return 0;
}
