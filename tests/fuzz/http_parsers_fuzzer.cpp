// Any bytes as what a client sends the receiver: a request head, a chunked
// body and an upload form. Each parser answers without reading outside its
// input, and gives the same answer however the bytes are cut into reads: the
// input is fed whole, and again in two pieces split where its first byte says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/http/chunked_body.h"
#include "receiver/http/multipart_reader.h"
#include "receiver/http/request_head.h"

namespace {

using namespace crashreporter;

struct Decoded {
    std::string bytes;
    ChunkedBodyDecoder::State state = ChunkedBodyDecoder::State::Reading;
    std::size_t consumed = 0;
    std::uint64_t framing = 0;
    bool operator==(const Decoded&) const = default;
};

Decoded decodeChunked(const std::vector<std::string_view>& pieces) {
    ChunkedBodyDecoder decoder;
    Decoded decoded;
    for (std::string_view piece : pieces) {
        std::size_t consumed = 0;
        decoded.state = decoder.feed(piece, [&](std::string_view bytes) { decoded.bytes += bytes; }, consumed);
        if (consumed > piece.size()) std::abort();
        decoded.consumed += consumed;
        if (decoded.state != ChunkedBodyDecoder::State::Reading) break;
    }
    decoded.framing = decoder.framingBytes();
    if (decoded.framing + decoded.bytes.size() != decoded.consumed) std::abort();
    return decoded;
}

// Parts as "name|file?|bytes" lines, so two reads of one form can be compared.
struct FormEvents : MultipartListener {
    std::string events;
    int parts = 0;
    bool partStarts(std::string_view name, std::optional<std::string_view> fileName) override {
        events += "\n[" + std::string(name) + "|" + (fileName ? std::string(*fileName) : "-") + "]";
        return ++parts < 8; // the receiver stops a form with too many parts
    }
    void partData(std::string_view bytes) override {
        if (bytes.empty()) std::abort();
        events += bytes;
    }
};

std::pair<std::string, MultipartReader::State> readForm(const std::vector<std::string_view>& pieces) {
    FormEvents events;
    MultipartReader reader("AaB03x", events, 1024);
    MultipartReader::State state = MultipartReader::State::Reading;
    for (std::string_view piece : pieces) state = reader.feed(piece);
    state = reader.finish();
    return {events.events, state};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t split = input.empty() ? 0 : data[0] % (input.size() + 1);
    const std::vector<std::string_view> whole{input};
    const std::vector<std::string_view> halves{input.substr(0, split), input.substr(split)};

    HeadParse head = parseRequestHead(input, 4096, 32);
    if (head.status == HeadParseStatus::Complete) {
        if (head.headBytes > input.size() || head.head.method.empty()) std::abort();
        (void)head.head.header("Content-Length");
        (void)queryValue(head.head.query, "token");
        // What follows the head does not change the head.
        HeadParse alone = parseRequestHead(input.substr(0, head.headBytes), 4096, 32);
        if (alone.status != HeadParseStatus::Complete || alone.headBytes != head.headBytes ||
            alone.head.target != head.head.target || alone.head.headers != head.head.headers)
            std::abort();
    }
    // A head that is whole in its first read is whole when read in two.
    HeadParse first = parseRequestHead(input.substr(0, split), 4096, 32);
    if (first.status == HeadParseStatus::Complete && head.status != HeadParseStatus::Complete) std::abort();

    if (!(decodeChunked(whole) == decodeChunked(halves))) std::abort();
    if (readForm(whole) != readForm(halves)) std::abort();
    return 0;
}
