#include "receiver/http/multipart_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "text/ascii_case.h"

namespace crashreporter {
namespace {

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

bool isControl(char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

bool isAsciiLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// RFC 9110 5.6.2 tchar: header field names and parameter names.
bool isTokenCharacter(char c) { return isAsciiLetterOrDigit(c) || (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr); }

// An unquoted parameter value runs to the next ";" or space. Clients put bytes
// beyond RFC 9110's tchar there (a "/" or UTF-8 in a file name); they do no harm.
bool isUnquotedValueCharacter(char c) { return !isControl(c) && c != ' ' && c != ';' && c != '"'; }

// RFC 2046 5.1.1 bchars.
bool isBoundaryCharacter(char c) { return isAsciiLetterOrDigit(c) || (c != '\0' && std::strchr("'()+_,-./:=? ", c) != nullptr); }

// RFC 2046 5.1.1: 1 to 70 bchars, the last not a space. Holding no CR matters
// to the reader: the delimiter's only CR is then its first byte.
bool isValidBoundary(std::string_view boundary) {
    return !boundary.empty() && boundary.size() <= maxBoundaryBytes && boundary.back() != ' ' &&
           std::all_of(boundary.begin(), boundary.end(), isBoundaryCharacter);
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isSpaceOrTab(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpaceOrTab(text.back())) text.remove_suffix(1);
    return text;
}

// Reads the parameters after a media type or disposition type:
// *( OWS ";" OWS [ name "=" value ] ), the value a token or a quoted-string in
// which a backslash escapes the next character (RFC 9110 5.6.4, 5.6.6; RFC 2045 5.1).
// Calls onParameter(name, value) for each; false when the text does not parse
// or onParameter refuses a parameter.
template <typename OnParameter>
bool readParameters(std::string_view text, OnParameter onParameter) {
    std::size_t at = 0;
    auto skipSpace = [&] {
        while (at < text.size() && isSpaceOrTab(text[at])) ++at;
    };
    for (;;) {
        skipSpace();
        if (at == text.size()) return true;
        if (text[at] != ';') return false;
        ++at;
        skipSpace();
        if (at == text.size() || text[at] == ';') continue;
        std::size_t nameStart = at;
        while (at < text.size() && isTokenCharacter(text[at])) ++at;
        std::string_view name = text.substr(nameStart, at - nameStart);
        skipSpace();
        if (name.empty() || at == text.size() || text[at] != '=') return false;
        ++at;
        skipSpace();
        std::string value;
        if (at < text.size() && text[at] == '"') {
            ++at;
            bool closed = false;
            while (at < text.size()) {
                char c = text[at++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\') {
                    if (at == text.size()) return false;
                    c = text[at++];
                }
                if (isControl(c) && c != '\t') return false;
                value.push_back(c);
            }
            if (!closed) return false;
        } else {
            std::size_t valueStart = at;
            while (at < text.size() && isUnquotedValueCharacter(text[at])) ++at;
            if (at == valueStart) return false;
            value.assign(text.substr(valueStart, at - valueStart));
        }
        if (!onParameter(name, std::move(value))) return false;
    }
}

// Where `delimiter` first occurs in `bytes`, or npos. memchr finds each CR,
// the delimiter's first byte, and memcmp checks the rest from there.
std::size_t findDelimiter(std::string_view bytes, std::string_view delimiter) {
    const char* at = bytes.data();
    const char* const end = bytes.data() + bytes.size();
    while (static_cast<std::size_t>(end - at) >= delimiter.size()) {
        const void* found = std::memchr(at, delimiter.front(), static_cast<std::size_t>(end - at) - delimiter.size() + 1);
        if (!found) return std::string_view::npos;
        at = static_cast<const char*>(found);
        if (std::memcmp(at + 1, delimiter.data() + 1, delimiter.size() - 1) == 0)
            return static_cast<std::size_t>(at - bytes.data());
        ++at;
    }
    return std::string_view::npos;
}

} // namespace

std::optional<std::string> multipartBoundary(std::string_view contentType) {
    std::size_t semicolon = contentType.find(';');
    if (!equalsIgnoringAsciiCase(trimmed(contentType.substr(0, semicolon)), "multipart/form-data")) return std::nullopt;
    if (semicolon == std::string_view::npos) return std::nullopt;
    std::optional<std::string> boundary;
    bool parsed = readParameters(contentType.substr(semicolon), [&](std::string_view name, std::string value) {
        if (!equalsIgnoringAsciiCase(name, "boundary")) return true;
        if (boundary) return false; // two boundaries: neither can be trusted
        boundary = std::move(value);
        return true;
    });
    if (!parsed || !boundary || !isValidBoundary(*boundary)) return std::nullopt;
    return boundary;
}

MultipartReader::MultipartReader(std::string boundary, MultipartListener& listener, std::size_t maxPartHeadBytes)
    : delimiter_("\r\n--" + boundary),
      listener_(listener),
      maxPartHeadBytes_(std::min(maxPartHeadBytes, std::numeric_limits<std::size_t>::max() - 2)) {
    if (!isValidBoundary(boundary)) state_ = State::Broken;
    // RFC 2046 5.1.1: the first delimiter may open the body with no CRLF before
    // it, so the body reads as if it followed a line end.
    heldBack_ = 2;
}

MultipartReader::State MultipartReader::feed(std::string_view bytes) {
    while (state_ == State::Reading && !bytes.empty()) {
        switch (phase_) {
        case Phase::Preamble:
        case Phase::PartBody:
            scanForDelimiter(bytes);
            break;
        case Phase::AfterBoundary:
        case Phase::Padding:
        case Phase::ClosingDash:
        case Phase::LineEnd:
            readDelimiterLine(bytes);
            break;
        case Phase::PartHead:
            readPartHead(bytes);
            break;
        }
    }
    return state_;
}

MultipartReader::State MultipartReader::finish() {
    if (state_ == State::Reading) state_ = State::Broken;
    return state_;
}

void MultipartReader::emit(std::string_view bytes) {
    if (phase_ == Phase::PartBody && !bytes.empty()) listener_.partData(bytes);
}

void MultipartReader::scanForDelimiter(std::string_view& rest) {
    const std::string_view delimiter = delimiter_;
    if (heldBack_ > 0) {
        std::size_t wanted = delimiter.size() - heldBack_;
        std::size_t compared = std::min(wanted, rest.size());
        if (rest.substr(0, compared) == delimiter.substr(heldBack_, compared)) {
            rest.remove_prefix(compared);
            if (compared < wanted) {
                heldBack_ += compared;
                return;
            }
            heldBack_ = 0;
            phase_ = Phase::AfterBoundary;
            return;
        }
        // The held-back bytes were content after all, and no delimiter starts
        // inside them: the delimiter's only CR is its first byte.
        std::size_t content = heldBack_;
        heldBack_ = 0;
        emit(delimiter.substr(0, content));
    }
    std::size_t found = findDelimiter(rest, delimiter);
    if (found != std::string_view::npos) {
        emit(rest.substr(0, found));
        rest.remove_prefix(found + delimiter.size());
        phase_ = Phase::AfterBoundary;
        return;
    }
    // Hold back a tail that may be the delimiter's beginning. It can only start
    // at the last CR among the final delimiter-length-minus-one bytes.
    std::size_t tailStart = rest.size() - std::min(rest.size(), delimiter.size() - 1);
    std::size_t contentEnd = rest.size();
    std::size_t lastCr = rest.substr(tailStart).rfind('\r');
    if (lastCr != std::string_view::npos && delimiter.starts_with(rest.substr(tailStart + lastCr))) {
        contentEnd = tailStart + lastCr;
        heldBack_ = rest.size() - contentEnd;
    }
    emit(rest.substr(0, contentEnd));
    rest = {};
}

// RFC 2046 5.1.1: delimiter transport-padding CRLF opens a part; delimiter "--"
// closes the body, and what follows it is epilogue.
void MultipartReader::readDelimiterLine(std::string_view& rest) {
    while (!rest.empty() && state_ == State::Reading && phase_ != Phase::PartHead) {
        char c = rest.front();
        rest.remove_prefix(1);
        switch (phase_) {
        case Phase::AfterBoundary:
            if (c == '-') {
                phase_ = Phase::ClosingDash;
                break;
            }
            [[fallthrough]];
        case Phase::Padding:
            if (isSpaceOrTab(c))
                phase_ = Phase::Padding;
            else if (c == '\r')
                phase_ = Phase::LineEnd;
            else
                state_ = State::Broken;
            break;
        case Phase::ClosingDash:
            state_ = c == '-' ? State::Ended : State::Broken;
            break;
        case Phase::LineEnd:
            if (c != '\n') {
                state_ = State::Broken;
                break;
            }
            // The part head is kept after this CRLF, so that an empty head and
            // the end of the header lines are both found as CRLF CRLF.
            phase_ = Phase::PartHead;
            partHead_.assign("\r\n");
            break;
        default:
            break;
        }
    }
}

void MultipartReader::readPartHead(std::string_view& rest) {
    const std::size_t limit = maxPartHeadBytes_ + 2; // with the CRLF kept in front
    const std::size_t before = partHead_.size();
    const std::size_t taken = std::min(rest.size(), limit - before);
    partHead_.append(rest.substr(0, taken));
    std::size_t end = partHead_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
    if (end == std::string::npos) {
        rest.remove_prefix(taken);
        if (partHead_.size() >= limit) state_ = State::Broken;
        return;
    }
    std::size_t headEnd = end + 4;
    rest.remove_prefix(headEnd - before);
    partHead_.resize(headEnd);
    if (startPart()) phase_ = Phase::PartBody;
}

// RFC 7578 4.2: each part has a Content-Disposition of type form-data, whose
// "name" parameter names the field and "filename" gives a file's name. Other
// header fields (Content-Type, ...) do not change how the part is read.
bool MultipartReader::startPart() {
    auto broken = [this] {
        state_ = State::Broken;
        return false;
    };
    // The header lines, each ending in CRLF, between the CRLF kept in front and
    // the empty line.
    std::string_view lines = std::string_view(partHead_).substr(2, partHead_.size() - 4);
    std::optional<std::string> disposition;
    bool inDisposition = false;
    bool anyField = false;
    while (!lines.empty()) {
        std::size_t lineEnd = lines.find("\r\n");
        std::string_view line = lines.substr(0, lineEnd);
        lines.remove_prefix(lineEnd + 2);
        if (line.find_first_of("\r\n") != std::string_view::npos) return broken();
        if (isSpaceOrTab(line.front())) {
            // RFC 5322 2.2.3: a line starting with a space continues the field above.
            if (!anyField) return broken();
            if (inDisposition) disposition->append(line);
            continue;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return broken();
        std::string_view fieldName = line.substr(0, colon);
        if (!std::all_of(fieldName.begin(), fieldName.end(), isTokenCharacter)) return broken();
        anyField = true;
        inDisposition = equalsIgnoringAsciiCase(fieldName, "content-disposition");
        if (inDisposition) {
            if (disposition) return broken(); // two dispositions: neither can be trusted
            disposition.emplace(line.substr(colon + 1));
        }
    }
    if (!disposition) return broken();

    std::string_view value = *disposition;
    std::size_t semicolon = value.find(';');
    if (!equalsIgnoringAsciiCase(trimmed(value.substr(0, semicolon)), "form-data")) return broken();
    name_.clear();
    fileName_.reset();
    bool named = false;
    if (semicolon != std::string_view::npos) {
        bool parsed = readParameters(value.substr(semicolon), [&](std::string_view parameter, std::string text) {
            // Others, "filename*" (RFC 7578 4.2 says not to use it) among them, are ignored.
            if (equalsIgnoringAsciiCase(parameter, "name")) {
                if (named) return false;
                named = true;
                name_ = std::move(text);
            } else if (equalsIgnoringAsciiCase(parameter, "filename")) {
                if (fileName_) return false;
                fileName_ = std::move(text);
            }
            return true;
        });
        if (!parsed) return broken();
    }
    partHead_.clear();
    std::optional<std::string_view> fileName;
    if (fileName_) fileName = *fileName_;
    if (!listener_.partStarts(name_, fileName)) {
        state_ = State::Stopped;
        return false;
    }
    return true;
}

} // namespace crashreporter
