// What the upload of one dump sends, apart from the transport.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace crashreporter {

inline constexpr std::uint32_t uploadTimeoutMs = 5000;

// The "product" form field: the part of pluginID after its last ".".
std::string productName(std::string_view pluginID);

// True when a server's answer reports success: a JSON object whose "status"
// member is exactly the string "success". The HTTP status plays no part.
bool isSuccessfulAnswer(std::string_view answer);

// The first free name in `folder` for the ZIP of `dumpPath`: its stem + ".zip",
// then stem + "_1.zip", "_2.zip", ... A name whose existence cannot be told counts as free.
std::filesystem::path chooseZipPath(const std::filesystem::path& folder, const std::filesystem::path& dumpPath);

} // namespace crashreporter
