// One instance per logon session (per user on POSIX).
#pragma once

namespace crashreporter {

// The name of the session-local mutex; on POSIX it also names the lock file.
inline constexpr char singleInstanceName[] = "com.vostel.crashreporter.singleinstance";

// True when this process may go on; false when another instance already runs.
// The guard is held until the process ends. When it cannot be created at all,
// the process goes on unguarded (true).
bool acquireSingleInstance();

} // namespace crashreporter
