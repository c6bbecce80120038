// The paths asked of a symbol server for one file: pure composition, no network.
#include "receiver/queue/symbol_fetcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace crashreporter {
namespace {

std::vector<std::pair<std::string, bool>> requestsFor(const std::string& name, const std::string& identifier) {
    std::vector<std::pair<std::string, bool>> paths;
    for (const SymbolServerRequest& request : symbolServerRequests({name, identifier}))
        paths.emplace_back(request.path, request.cabinet);
    return paths;
}

TEST(SymbolServerRequests, AsWrittenThenCompressedThenInLowerCase) {
    struct Case {
        std::string name;
        std::string identifier;
        std::vector<std::pair<std::string, bool>> expected;
    };
    const std::vector<Case> cases = {
        {"msvcrt.dll", "63F14E2B337000",
         {{"msvcrt.dll/63F14E2B337000/msvcrt.dll", false}, {"msvcrt.dll/63F14E2B337000/msvcrt.dl_", true}}},
        {"KERNEL32.DLL", "63F14E2B195000",
         {{"KERNEL32.DLL/63F14E2B195000/KERNEL32.DLL", false},
          {"KERNEL32.DLL/63F14E2B195000/KERNEL32.DL_", true},
          {"kernel32.dll/63F14E2B195000/kernel32.dll", false},
          {"kernel32.dll/63F14E2B195000/kernel32.dl_", true}}},
        {"ntdll.pdb", "1EB9FACB04EA273BB24BA52C654C8B581",
         {{"ntdll.pdb/1EB9FACB04EA273BB24BA52C654C8B581/ntdll.pdb", false},
          {"ntdll.pdb/1EB9FACB04EA273BB24BA52C654C8B581/ntdll.pd_", true}}},
        // A name from a dump is outside text: every byte but the unreserved ones is percent-encoded.
        {"my lib#?%.dll", "0000000A1000",
         {{"my%20lib%23%3F%25.dll/0000000A1000/my%20lib%23%3F%25.dll", false},
          {"my%20lib%23%3F%25.dll/0000000A1000/my%20lib%23%3F%25.dl_", true}}},
    };
    for (const Case& test : cases) EXPECT_EQ(requestsFor(test.name, test.identifier), test.expected) << test.name;
}

} // namespace
} // namespace crashreporter
