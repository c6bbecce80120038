#include "platform/single_instance.h"

#include <windows.h>

namespace crashreporter {

bool acquireSingleInstance() {
    // "Local\" puts the mutex in this logon session's namespace. The handle is never
    // closed: the system drops it, and with it the hold, when the process ends.
    HANDLE mutex = CreateMutexW(nullptr, TRUE, L"Local\\com.vostel.crashreporter.singleinstance");
    if (!mutex) return true;
    return GetLastError() != ERROR_ALREADY_EXISTS;
}

} // namespace crashreporter
