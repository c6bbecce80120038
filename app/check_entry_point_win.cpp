// CrashReporterCheck.exe: a console program; arguments arrive as UTF-16.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "app/check_tool.h"

int wmain(int argc, wchar_t** argv) {
    SetConsoleOutputCP(CP_UTF8); // the tables print module paths as UTF-8
    std::vector<std::filesystem::path> arguments(argv + 1, argv + argc);
    return crashreporter::runCheckTool(arguments, stdout, stderr);
}
