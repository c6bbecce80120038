/*
 * Finds the capture library's user stream in a dump, reads at most maxCapturedByStreamBytes of it
 * and turns its newline-separated "key=value" lines into a CapturedBy. readCapturedBy does the
 * bounded read and hands the text to parseCapturedBy, which can also be given text directly.
 */
#include "receiver/processing/captured_by.h"

#include <algorithm>
#include <vector>

#include "dumps/minidump_inspection.h"
#include "json/json_writer.h"

namespace crashreporter {

std::optional<CapturedBy> parseCapturedBy(std::string_view text) {
    CapturedBy captured;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line with no newline still gets parsed, and then the text becomes empty so the
        // loop ends.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        std::size_t equals = line.find('=');
        // Lines without '=' are skipped and unknown keys are ignored. A repeated key keeps its
        // last value. Only the first '=' splits, so "version=1=2" gives "1=2".
        if (equals == std::string_view::npos) continue;
        std::string_view key = line.substr(0, equals);
        std::string value = validUtf8Text(line.substr(equals + 1, maxCapturedByValueBytes));
        if (key == "library") captured.library = value;
        else if (key == "version") captured.version = value;
        else if (key == "module") captured.module = value;
    }
    // A stream whose library line is missing or empty gives nothing, whatever other keys it set.
    if (captured.library.empty()) return std::nullopt;
    return captured;
}

std::optional<CapturedBy> readCapturedBy(const MinidumpSource& dump) {
    std::optional<MinidumpStreamLocation> stream = locateMinidumpStream(dump, capturedByStreamType);
    if (!stream) return std::nullopt;
    // A larger stream is cut here, so its last line may be parsed partly.
    std::vector<std::byte> bytes(std::min(stream->size, maxCapturedByStreamBytes));
    if (!dump.read(stream->rva, bytes)) return std::nullopt;
    return parseCapturedBy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

} // namespace crashreporter
