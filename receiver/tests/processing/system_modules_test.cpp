#include "receiver/processing/system_modules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace crashreporter {
namespace {

TEST(SymbolServerModules, WindowsOwnAndTheRuntimesOnly) {
    struct Case {
        std::string path;
        bool asked;
    };
    const std::vector<Case> cases = {
        {"C:\\Windows\\System32\\msvcrt.dll", true},
        {"c:\\windows\\system32\\d3d12core.dll", true}, // any file of the Windows folder
        {"D:\\WINDOWS\\WinSxS\\amd64_microsoft.windows.common-controls\\comctl32.dll", true},
        {"\\SystemRoot\\System32\\ntdll.dll", true},
        {"\\\\?\\C:\\Windows\\System32\\kernelbase.dll", true},
        {"C:\\Program Files\\Host\\vcruntime140.dll", true}, // a runtime, by name
        {"C:\\Program Files\\Host\\ucrtbase.dll", true},
        {"C:\\Program Files\\Common Files\\VST3\\Reverb.vst3", false}, // a maker's
        {"C:\\Program Files\\Host\\Host.exe", false},                   // a host's
        {"C:\\Windowsless\\plugin.dll", false},
        {"Z:\\work\\build\\crash_plugin\\1.0\\crash_plugin.dll", false},
        {"windows\\system32\\plugin.dll", false}, // not rooted
        {"", false},
    };
    // A folder whose name only starts with Windows is refused, and so are an unrooted path and an
    // empty one.
    for (const Case& test : cases) EXPECT_EQ(isSymbolServerModule(test.path), test.asked) << test.path;
}

} // namespace
} // namespace crashreporter
