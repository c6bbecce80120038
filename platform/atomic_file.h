// Replacing a file so that it is either wholly old or wholly new, even across
// a crash, a full disk or a power cut.
#pragma once

#include <filesystem>
#include <string_view>

namespace crashreporter {

// Writes `content` to a temporary file beside `path` (its name with ".tmp"
// appended), flushes it to the disk and moves it over `path` in one step.
// On failure `path` is left as it was and the temporary file is removed.
bool replaceFileContent(const std::filesystem::path& path, std::string_view content);

} // namespace crashreporter
