// The windowless Windows program; its arguments are not used.
#include <windows.h>

#include "app/program.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return crashreporter::runProgram(); }
