// The upload ledger: which dumps were accepted for which plug-in, kept across
// runs in "uploaded.json" as a compact JSON array of upload keys. The loading,
// saving and key operations of CrashReporter build on these pure pieces.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace crashreporter {

// appDataFolder() / "uploaded.json".
std::filesystem::path uploadLedgerPath();

// The keys held by a ledger text: the elements of a JSON array, in order, each
// element that is not a string giving an empty key. Any other text holds none.
std::vector<std::string> parseUploadLedger(std::string_view text);

// The ledger text for `keys`: ["k1","k2"], no spaces, no final line break.
std::string composeUploadLedger(const std::vector<std::string>& keys);

// pluginID|version|fileName|milliseconds, fields joined as they are.
std::string composeUploadKey(std::string_view pluginID, std::string_view pluginVersion,
                             std::string_view fileName, std::int64_t lastWriteMilliseconds);

} // namespace crashreporter
