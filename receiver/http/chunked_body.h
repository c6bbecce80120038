// A streaming decoder for "Transfer-Encoding: chunked" (RFC 9112 7.1). It takes
// the body in pieces of any size as they arrive and hands on the chunk data as
// views into those pieces; its state is a few counters, whatever the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace crashreporter {

// A chunk-size line (digits, extensions and line end) longer than this is refused.
inline constexpr std::size_t maxChunkSizeLineBytes = 4 * 1024;
// The trailer section (its field lines and the empty line ending it) longer than this is refused.
inline constexpr std::size_t maxChunkedTrailerBytes = 16 * 1024;

class ChunkedBodyDecoder {
public:
    enum class State { Reading, Ended, Malformed };

    // Decodes `piece`, passing the body bytes in it to `data` (views into the
    // piece). Returns the state after it. `consumed` is how many of the piece's
    // bytes belong to the message: all of them while Reading; up to the end of
    // the trailer section when Ended (the rest belongs to no one); up to the
    // offending byte when Malformed. Once Ended or Malformed, the state stays
    // and nothing more is consumed.
    State feed(std::string_view piece, const std::function<void(std::string_view)>& data, std::size_t& consumed);

    State state() const { return state_; }

    // The bytes the framing itself took (size lines, extensions, CRLFs after the
    // data, trailers), so that every byte of a body counts against its cap.
    std::uint64_t framingBytes() const { return framingBytes_; }

private:
    // Where in the chunked-body grammar the next byte falls.
    enum class Step {
        SizeDigits,      // chunk-size = 1*HEXDIG
        SizeBlank,       // BWS between the size and ';'
        Extension,       // chunk-ext, skipped
        SizeLineFeed,    // LF after the size line's CR
        Data,            // chunk-data
        DataCarriageReturn,
        DataLineFeed,
        TrailerLineStart,
        TrailerLine,
        TrailerLineFeed, // LF after a trailer field line's CR
        EndLineFeed,     // LF after the CR of the empty line that ends the body
    };

    // Takes one byte of framing; false when it breaks the grammar or a cap.
    bool takeFramingByte(char c);
    void endSizeLine();

    State state_ = State::Reading;
    Step step_ = Step::SizeDigits;
    std::uint64_t chunkSize_ = 0; // the size read so far; while Data, the chunk's bytes still to come
    std::size_t sizeDigits_ = 0;
    std::size_t sizeLineBytes_ = 0;
    std::size_t trailerBytes_ = 0;
    bool trailerLineHasColon_ = false;
    std::uint64_t framingBytes_ = 0;
};

} // namespace crashreporter
