// A streaming reader of multipart/form-data bodies (RFC 7578, framed as in
// RFC 2046 section 5.1.1). It sees only bytes: the server feeds it the body as
// it arrives and a listener receives each part's name and bytes.
//
// Memory stays bounded whatever the body: a part's head is kept up to
// maxPartHeadBytes, and between pieces at most the delimiter's length minus one
// bytes are held back (always a beginning of the delimiter itself). Part bytes
// reach the listener as views into the fed piece, not copies.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace crashreporter {

// RFC 2046 5.1.1: a boundary is 1 to 70 characters.
inline constexpr std::size_t maxBoundaryBytes = 70;

// The boundary parameter of a Content-Type value "multipart/form-data; boundary=..."
// (quoted or not, parameter name case-insensitive, the media type checked case-insensitively);
// nullopt when the type is not multipart/form-data or the boundary is missing, empty,
// longer than 70 characters (RFC 2046 5.1.1) or holds characters it does not allow.
std::optional<std::string> multipartBoundary(std::string_view contentType);

class MultipartListener {
public:
    virtual ~MultipartListener() = default;
    // A part's headers are read. `name` is Content-Disposition's name parameter
    // (empty when absent); `fileName` is its filename parameter when present (even empty).
    // Returning false stops the reader: feed() then returns Stopped and ignores the rest.
    virtual bool partStarts(std::string_view name, std::optional<std::string_view> fileName) = 0;
    // The part's bytes, in order, in pieces of any size (never the delimiter's CRLF).
    virtual void partData(std::string_view bytes) = 0;
};

class MultipartReader {
public:
    // Reading: more body expected. Ended: the closing delimiter was read (what
    // follows is epilogue and ignored). Broken: the body is not a well-formed
    // form, final. Stopped: the listener refused a part, final.
    enum class State { Reading, Ended, Broken, Stopped };

    // `boundary` as multipartBoundary returns it; one it would refuse leaves the
    // reader Broken from the start.
    MultipartReader(std::string boundary, MultipartListener& listener, std::size_t maxPartHeadBytes = 16 * 1024);
    // The listener and the held-back delimiter prefix are referred to by address.
    MultipartReader(const MultipartReader&) = delete;
    MultipartReader& operator=(const MultipartReader&) = delete;

    // Any piece sizes, from one byte to the whole body. Returns the state after the piece.
    State feed(std::string_view bytes);
    // The body has ended: Ended when the closing delimiter was read, otherwise
    // Broken (Stopped stays Stopped).
    State finish();
    State state() const { return state_; }

private:
    enum class Phase {
        Preamble,      // before the first delimiter: discarded
        AfterBoundary, // right after "--boundary"
        Padding,       // spaces/tabs after the boundary
        ClosingDash,   // one "-" read after the boundary
        LineEnd,       // the CR ending the delimiter line read
        PartHead,      // header lines up to the empty line
        PartBody,      // the part's bytes up to the next delimiter
    };

    // Consumes bytes of the preamble or a part body until a delimiter ends it.
    void scanForDelimiter(std::string_view& rest);
    void readDelimiterLine(std::string_view& rest);
    void readPartHead(std::string_view& rest);
    bool startPart();
    void emit(std::string_view bytes);

    std::string delimiter_; // CRLF "--" boundary
    MultipartListener& listener_;
    std::size_t maxPartHeadBytes_;
    State state_ = State::Reading;
    Phase phase_ = Phase::Preamble;
    // How many bytes of delimiter_ the bytes held back from the last piece
    // matched; those bytes are delimiter_'s first heldBack_ bytes.
    std::size_t heldBack_ = 0;
    std::string partHead_;
    std::string name_;
    std::optional<std::string> fileName_;
};

} // namespace crashreporter
