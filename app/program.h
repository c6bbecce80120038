// What each entry point does: keep to one instance, make one pass, end with 0.
#pragma once

namespace crashreporter {

// Returns the process exit status, which is always 0: a second instance ends at
// once, and nothing that escapes the pass reaches the user.
int runProgram();

} // namespace crashreporter
