/*
 * Decodes the chunked grammar one byte at a time with a state machine. feed() passes whole runs of
 * chunk data straight to the callback. Every other byte goes through takeFramingByte, which moves
 * step_ through the grammar, and endSizeLine is the shared end of a size line. The size-line and
 * trailer byte counts are checked before the grammar, so the caps hold whatever the bytes are.
 * Only the trailer steps set Ended; any false return makes feed set Malformed and stop.
 */
#include "receiver/http/chunked_body.h"

#include <algorithm>

namespace crashreporter {
namespace {

// Returns 0 to 15 for a hex digit of either case and -1 for anything else, which SizeDigits uses
// to tell digits from the delimiters that end them.
int hexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// True for bytes 0x00 to 0x1F other than tab, and for 0x7F. The unsigned cast keeps bytes of 0x80
// and above out of the `< 0x20` test when char is signed.
bool isControlOtherThanTab(char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
}

// 16 hex digits hold any 64-bit size, so refusing a 17th also refuses every overflow.
constexpr std::size_t maxSizeDigits = 16;

} // namespace

// chunkSize_ is left as read: during Data, feed counts it down to zero before SizeDigits comes
// round again, and after last-chunk it is already zero.
void ChunkedBodyDecoder::endSizeLine() {
    step_ = chunkSize_ == 0 ? Step::TrailerLineStart : Step::Data; // last-chunk = 1*"0" [ chunk-ext ] CRLF
    sizeDigits_ = 0;
    sizeLineBytes_ = 0;
}

bool ChunkedBodyDecoder::takeFramingByte(char c) {
    switch (step_) {
    case Step::SizeDigits:
    case Step::SizeBlank:
    case Step::Extension:
    case Step::SizeLineFeed:
        // Counts every byte of the size line, its line end included. With 4096 allowed, the 4097th
        // byte fails before its grammar is looked at.
        if (++sizeLineBytes_ > maxChunkSizeLineBytes)
            return false;
        break;
    case Step::TrailerLineStart:
    case Step::TrailerLine:
    case Step::TrailerLineFeed:
    case Step::EndLineFeed:
        // TrailerLineStart and EndLineFeed count too, so the empty line that ends the body is part
        // of the trailer cap.
        if (++trailerBytes_ > maxChunkedTrailerBytes)
            return false;
        break;
    default:
        break;
    }

    switch (step_) {
    case Step::SizeDigits:
        // For example, "1a" gives 0*16+1 = 1, then 1*16+10 = 26.
        if (int digit = hexDigitValue(c); digit >= 0) {
            // Leading zeros count toward the 16 digits as well.
            if (++sizeDigits_ > maxSizeDigits)
                return false;
            chunkSize_ = chunkSize_ * 16 + static_cast<std::uint64_t>(digit);
            return true;
        }
        // A line that starts with ';', a blank or a line end has no size and is refused.
        if (sizeDigits_ == 0)
            return false;
        if (c == ';')
            step_ = Step::Extension;
        else if (c == ' ' || c == '\t')
            step_ = Step::SizeBlank; // BWS before ';' (RFC 9112 7.1.1)
        else if (c == '\r')
            step_ = Step::SizeLineFeed;
        else if (c == '\n')
            endSizeLine(); // a bare LF ends a line as in the head (RFC 9112 2.2)
        else
            return false;
        return true;
    case Step::SizeBlank:
        if (c == ';')
            step_ = Step::Extension;
        // After a blank, only more blanks or ';' may follow. A line end right after a blank
        // returns false.
        return c == ';' || c == ' ' || c == '\t';
    case Step::Extension:
        // chunk-ext names and values mean nothing to us; only their bytes are checked.
        if (c == '\r')
            step_ = Step::SizeLineFeed;
        else if (c == '\n')
            endSizeLine();
        else if (isControlOtherThanTab(c))
            return false;
        return true;
    case Step::SizeLineFeed:
        if (c != '\n')
            return false;
        endSizeLine();
        return true;
    // After a chunk's data only CRLF or a bare LF may come. Any other byte means the data ran on
    // past its declared size.
    case Step::DataCarriageReturn:
        if (c == '\r')
            step_ = Step::DataLineFeed;
        else if (c == '\n')
            step_ = Step::SizeDigits;
        else
            return false;
        return true;
    case Step::DataLineFeed:
        step_ = Step::SizeDigits;
        return c == '\n';
    case Step::TrailerLineStart:
        // An empty line here (no trailer fields, or after the last one) ends the body.
        if (c == '\r') {
            step_ = Step::EndLineFeed;
            return true;
        }
        if (c == '\n') {
            state_ = State::Ended;
            return true;
        }
        if (c == ' ' || c == '\t')
            return false; // obsolete line folding (RFC 9112 5.2)
        // The first byte of a field line falls through, so it gets the same checks as the rest of
        // the line.
        step_ = Step::TrailerLine;
        trailerLineHasColon_ = false;
        [[fallthrough]];
    case Step::TrailerLine:
        // Trailer fields are read past, not used (RFC 9112 7.1.2); each must still be "name: value".
        if (c == '\r' || c == '\n') {
            step_ = c == '\r' ? Step::TrailerLineFeed : Step::TrailerLineStart;
            return trailerLineHasColon_;
        }
        if (c == ':')
            trailerLineHasColon_ = true;
        return !isControlOtherThanTab(c);
    case Step::TrailerLineFeed:
        step_ = Step::TrailerLineStart;
        return c == '\n';
    case Step::EndLineFeed:
        if (c != '\n')
            return false;
        state_ = State::Ended;
        return true;
    // feed handles Data itself and never calls here in that step, so this case falls to the final
    // false.
    case Step::Data:
        break;
    }
    return false;
}

ChunkedBodyDecoder::State ChunkedBodyDecoder::feed(std::string_view piece,
                                                   const std::function<void(std::string_view)>& data,
                                                   std::size_t& consumed) {
    consumed = 0;
    std::size_t pos = 0;
    while (state_ == State::Reading && pos < piece.size()) {
        if (step_ == Step::Data) {
            // take is the smaller of the chunk's remaining bytes and the piece's. For example,
            // with 10 left and 4 in the piece, 4 bytes are handed on, 6 remain and the loop ends;
            // the next feed continues the chunk.
            std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize_, piece.size() - pos));
            data(piece.substr(pos, take));
            pos += take;
            chunkSize_ -= take;
            if (chunkSize_ == 0)
                step_ = Step::DataCarriageReturn;
            continue;
        }
        // pos is not advanced on failure, so `consumed` stops at the offending byte.
        if (!takeFramingByte(piece[pos])) {
            state_ = State::Malformed;
            break;
        }
        ++pos;
        // Only bytes taken as framing are counted; data handed to the callback is not.
        ++framingBytes_;
    }
    consumed = pos;
    return state_;
}

} // namespace crashreporter
