// crashreporter-check on POSIX.
#include <cstdio>
#include <filesystem>
#include <vector>

#include "app/check_tool.h"

int main(int argc, char** argv) {
    std::vector<std::filesystem::path> arguments(argv + 1, argv + argc);
    return crashreporter::runCheckTool(arguments, stdout, stderr);
}
