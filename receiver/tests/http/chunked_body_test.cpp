/*
 * Checks ChunkedBodyDecoder by feeding the same encoded bytes in several piece patterns through
 * decodeInPieces. That helper gathers the decoded data, the bytes taken and the framing count, and
 * once the body has ended or broken it checks that a further feed takes nothing. The cases cover
 * one body with awkward size lines, extensions and a trailer section at the largest allowed
 * lengths, the exact framing count, and a set of malformed encodings that must end in Malformed
 * before every byte is taken.
 */
#include "receiver/http/chunked_body.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace crashreporter {
namespace {

using State = ChunkedBodyDecoder::State;
using namespace std::string_literals;

// What one run gives back: the last state, all data passed to the callback, the total bytes the
// decoder took, and its framing count.
struct Decoded {
    State state = State::Reading;
    std::string body;
    std::size_t consumed = 0;
    std::uint64_t framingBytes = 0;
};

// Feeds `encoded` in pieces of the given sizes, cycling through them, until the
// decoder leaves Reading or the bytes run out.
Decoded decodeInPieces(std::string_view encoded, const std::vector<std::size_t>& pieceSizes) {
    ChunkedBodyDecoder decoder;
    Decoded decoded;
    auto collect = [&](std::string_view data) { decoded.body += data; };
    // `next` cycles through pieceSizes. SIZE_MAX feeds the rest at once, because substr clamps the
    // count, while {1} feeds one byte at a time.
    for (std::size_t next = 0; decoded.state == State::Reading && !encoded.empty(); ++next) {
        std::string_view piece = encoded.substr(0, pieceSizes[next % pieceSizes.size()]);
        encoded.remove_prefix(piece.size());
        std::size_t consumed = 0;
        decoded.state = decoder.feed(piece, collect, consumed);
        EXPECT_EQ(decoded.state, decoder.state());
        if (decoded.state == State::Reading) {
            // While the body goes on, every byte offered must be taken. Only the piece that ends
            // or breaks the body may leave bytes over, and those bytes belong to whatever follows.
            EXPECT_EQ(consumed, piece.size());
        }
        decoded.consumed += consumed;
    }
    // Nothing more is taken once the body ended or broke.
    if (decoded.state != State::Reading) {
        // 99 is set first so the check proves feed writes zero rather than leaving `consumed` as
        // it was.
        std::size_t consumed = 99;
        EXPECT_EQ(decoder.feed("1\r\nx\r\n", collect, consumed), decoded.state);
        EXPECT_EQ(consumed, 0u);
    }
    decoded.framingBytes = decoder.framingBytes();
    return decoded;
}

// The whole input at once, single bytes, and a cycle of uneven sizes whose cuts land inside size
// lines, data, line ends and trailers.
const std::vector<std::vector<std::size_t>> feedings = {{SIZE_MAX}, {1}, {2, 3, 5, 7, 11, 13, 97, 1000, 4093}};

TEST(ChunkedBody, DecodesTheSameWhateverThePieces) {
    std::string body;
    std::string encoded;
    // Data bytes depend on the body length so far, so chunks differ. A chunk of 12 bytes or more
    // ends in bytes that look like framing and must still count as data.
    auto addChunk = [&](std::string sizeLine, std::string_view dataEnd, std::size_t size) {
        std::string data;
        for (std::size_t i = 0; i < size; ++i)
            data.push_back(static_cast<char>((i * 131 + body.size()) % 256));
        // Framing inside the data is data.
        if (size >= 12)
            data.replace(size - 12, 12, "\r\n0\r\n\r\n\n\n;\r\n");
        body += data;
        encoded += sizeLine + data + std::string(dataEnd);
    };
    addChunk("1\r\n", "\r\n", 1);
    addChunk("10;name=value\r\n", "\r\n", 16);
    // Whitespace before the extensions, a quoted value holding a semicolon, a bare flag and bare
    // LF line ends, each of which must decode the same as CRLF.
    addChunk("1FF ;\tq=\"x;y\" ; flag\n", "\n", 0x1ff);
    addChunk("003\r\n", "\r\n", 3);
    addChunk("0000000000001000\r\n", "\r\n", 0x1000);
    // A size line of exactly the largest length allowed.
    addChunk("2a;" + std::string(maxChunkSizeLineBytes - 5, 'e') + "\r\n", "\r\n", 0x2a);
    // A trailer section of exactly the largest length allowed.
    std::string trailers = "X-Checksum: abc\r\nY:1\nZ: " + std::string(maxChunkedTrailerBytes - 28, 'z') + "\r\n\r\n";
    // The fixed text comes to 28 bytes: "X-Checksum: abc\r\n" 17, "Y:1\n" 4, "Z: " 3 and the
    // closing "\r\n\r\n" 4.
    ASSERT_EQ(trailers.size(), maxChunkedTrailerBytes);
    encoded += "0;last\r\n" + trailers;
    // A next request sits right behind the body. `consumed` must stop at encoded.size() so this
    // request is left for the connection.
    std::string following = "GET / HTTP/1.1\r\n\r\n";

    for (const auto& pieceSizes : feedings) {
        SCOPED_TRACE(pieceSizes.size());
        Decoded decoded = decodeInPieces(encoded + following, pieceSizes);
        EXPECT_EQ(decoded.state, State::Ended);
        EXPECT_EQ(decoded.body, body);
        EXPECT_EQ(decoded.consumed, encoded.size());
        EXPECT_EQ(decoded.framingBytes, encoded.size() - body.size());

        // One byte short, only the trailer's final LF is missing. The decoder stays in Reading,
        // yet every data byte is already out.
        Decoded cut = decodeInPieces(std::string_view(encoded).substr(0, encoded.size() - 1), pieceSizes);
        EXPECT_EQ(cut.state, State::Reading);
        EXPECT_EQ(cut.body, body);
        EXPECT_EQ(cut.consumed, encoded.size() - 1);
    }
}

TEST(ChunkedBody, CountsTheFramingBytes) {
    // Framing is everything but data. For example, "5\r\nhello\r\n0\r\n\r\n" is 15 bytes: 3 + 2 +
    // 3 + 2 = 10 framing bytes and 5 data bytes.
    const std::pair<std::string, std::uint64_t> cases[] = {
        {"5\r\nhello\r\n0\r\n\r\n", 3 + 2 + 3 + 2},
        {"5;e=1\r\nhello\n3\r\nabc\r\n0\r\nT: v\r\n\r\n", 7 + 1 + 3 + 2 + 3 + 6 + 2},
        {"0\n\n", 3},
    };
    for (const auto& [encoded, framing] : cases) {
        Decoded decoded = decodeInPieces(encoded, {SIZE_MAX});
        EXPECT_EQ(decoded.state, State::Ended) << encoded;
        EXPECT_EQ(decoded.framingBytes, framing) << encoded;
        EXPECT_EQ(decoded.framingBytes + decoded.body.size(), encoded.size()) << encoded;
    }
}

TEST(ChunkedBody, RefusesMalformedEncodings) {
    // These cover bad hex, empty or sign-led sizes, a space with no extension, 17 size digits even
    // when the value is 1, an over-long size line, control bytes, a stray CR, a missing data CRLF,
    // and trailers that are bad or one byte over the limit.
    const std::string cases[] = {
        "g\r\n",
        "\r\n",
        "\n",
        ";x\r\n",
        "-1\r\n",
        "0x5\r\nhello\r\n",
        "5 \r\nhello\r\n0\r\n\r\n",
        "5 x\r\n",
        "11111111111111111\r\n",
        "00000000000000001\r\nx\r\n0\r\n\r\n",
        "1;" + std::string(maxChunkSizeLineBytes - 3, 'e') + "\r\nx\r\n0\r\n\r\n",
        "1;a\x01\r\n",
        "1;a\0\r\n"s,
        "5\rX",
        "5\r\nhelloX",
        "5\r\nhello\rX",
        "5\r\nhello\r\r\n",
        "0\r\nNoColon\r\n\r\n",
        "0\r\n X: a\r\n\r\n",
        "0\r\nX: a\x01\r\n\r\n",
        "0\r\nX: a\rb\r\n\r\n",
        "0\r\n\rX",
        "0\r\nX: " + std::string(maxChunkedTrailerBytes - 6, 'a') + "\r\n\r\n",
    };
    for (const std::string& encoded : cases) {
        for (const auto& pieceSizes : feedings) {
            Decoded decoded = decodeInPieces(encoded, pieceSizes);
            EXPECT_EQ(decoded.state, State::Malformed) << encoded.substr(0, 40);
            // The byte that breaks the body is never counted as taken.
            EXPECT_LT(decoded.consumed, encoded.size()) << encoded.substr(0, 40);
        }
    }
}

} // namespace
} // namespace crashreporter
