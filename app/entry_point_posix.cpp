// The POSIX program; its arguments are not used.
#include "app/program.h"

int main() { return crashreporter::runProgram(); }
