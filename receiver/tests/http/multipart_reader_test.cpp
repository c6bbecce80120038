/*
 * Exercises the streaming multipart/form-data reader and the function that takes a boundary out of
 * a Content-Type value. A PartRecorder acts as the listener: the reader calls partStarts for each
 * part head it accepts and partData for slices of that part's bytes, and the recorder gathers them
 * into Part values, refusing from a chosen part on. readInPieces drives one reader through feed
 * calls on chunks of a given size and then finish, so the tests can show that chunking never
 * changes the outcome. composeForm and partHead build bodies from a Part list, which the tests
 * then expect to read back unchanged.
 */
#include "receiver/http/multipart_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace crashreporter {
namespace {

// One form field as read back. fileName is nullopt when the head had no filename parameter, which
// is kept distinct from an empty file name. The defaulted == lets EXPECT_EQ compare whole vectors
// of parts.
struct Part {
    std::string name;
    std::optional<std::string> fileName;
    std::string data;
    bool operator==(const Part&) const = default;
};

// gtest finds this overload by argument lookup and uses it in failure messages. Data is cut to its
// first 40 bytes with the full size shown, because the file part runs past a thousand bytes.
void PrintTo(const Part& part, std::ostream* out) {
    *out << "{" << testing::PrintToString(part.name) << ", "
         << (part.fileName ? testing::PrintToString(*part.fileName) : std::string("no file name")) << ", "
         << part.data.size() << " bytes " << testing::PrintToString(part.data.substr(0, 40)) << "}";
}

// Records the parts as the reader reports them; refuses the part numbered
// `refuseFrom` (1 is the first) and every one after it.
class PartRecorder : public MultipartListener {
public:
    // The default of SIZE_MAX means no part is ever refused.
    explicit PartRecorder(std::size_t refuseFrom = SIZE_MAX) : refuseFrom_(refuseFrom) {}

    bool partStarts(std::string_view name, std::optional<std::string_view> fileName) override {
        parts.push_back({std::string(name), fileName ? std::optional<std::string>(*fileName) : std::nullopt, {}});
        // The part is recorded before the answer is given, so a refused part still appears. With
        // refuseFrom 2, the first call leaves size 1 < 2 and accepts, and the second leaves size 2
        // and refuses.
        return parts.size() < refuseFrom_;
    }
    void partData(std::string_view bytes) override {
        ++calls;
        // Empty slices and data arriving before any part started are counted, not stored, and
        // readInPieces expects both counts to stay zero. The early return also keeps parts.back()
        // off an empty vector.
        if (bytes.empty()) ++emptyPieces;
        if (parts.empty()) {
            ++dataOutsideParts;
            return;
        }
        parts.back().data.append(bytes);
        // These views point into whatever buffer the caller fed. Only
        // PartBytesAreViewsIntoTheFedBytes reads them, while its body string is still alive;
        // readInPieces overwrites its buffers and must never read them.
        pieces.push_back(bytes);
    }

    std::vector<Part> parts;
    std::vector<std::string_view> pieces;
    // Counts every partData call, empty ones included, so BrokenIsFinalAndReportsNothingMore can
    // show that no call at all followed the break.
    std::size_t calls = 0;
    std::size_t emptyPieces = 0;
    std::size_t dataOutsideParts = 0;

private:
    std::size_t refuseFrom_;
};

// lastFeed is the state returned by the final feed and stays Reading if the body was empty and
// feed was never called; finished is what finish returned.
struct Reading {
    MultipartReader::State lastFeed = MultipartReader::State::Reading;
    MultipartReader::State finished = MultipartReader::State::Reading;
    std::vector<Part> parts;
};

// Feeds `body` in pieces of `pieceSize`, each from a buffer of its own that is
// overwritten once fed, so that nothing read may lean on an earlier piece.
Reading readInPieces(std::string_view body, std::string_view boundary, std::size_t pieceSize,
                     std::size_t maxPartHeadBytes = 16 * 1024) {
    PartRecorder recorder;
    MultipartReader reader(std::string(boundary), recorder, maxPartHeadBytes);
    Reading reading;
    // substr clamps, so the last piece may be shorter than pieceSize. A pieceSize of zero would
    // loop forever, so callers never pass one.
    for (std::size_t at = 0; at < body.size(); at += pieceSize) {
        std::string piece(body.substr(at, pieceSize));
        reading.lastFeed = reader.feed(piece);
        // Overwriting the piece with filler after it is fed makes the test fail if the reader kept
        // views into an earlier piece instead of copying what it holds back.
        std::fill(piece.begin(), piece.end(), '\xAA');
    }
    reading.finished = reader.finish();
    EXPECT_EQ(recorder.emptyPieces, 0u);
    EXPECT_EQ(recorder.dataOutsideParts, 0u);
    reading.parts = std::move(recorder.parts);
    return reading;
}

// A part as a browser writes it, after its delimiter line.
std::string partHead(const Part& part) {
    // Only file parts get a Content-Type line. The head ends with the blank line, and that whole
    // length is what APartHeadOfExactlyTheCapIsReadAndOneByteMoreIsBroken uses as the cap.
    std::string head = "Content-Disposition: form-data; name=\"" + part.name + "\"";
    if (part.fileName) head += "; filename=\"" + *part.fileName + "\"\r\nContent-Type: application/zip";
    return head + "\r\n\r\n";
}

std::string composeForm(const std::vector<Part>& parts, std::string_view boundary) {
    std::string body;
    // The CRLF after each part's data belongs to the next delimiter, so the reader must strip it
    // and return data exactly as given, even when it is empty.
    for (const Part& part : parts) body += "--" + std::string(boundary) + "\r\n" + partHead(part) + part.data + "\r\n";
    // The closing delimiter carries the two trailing dashes.
    return body + "--" + std::string(boundary) + "--\r\n";
}

const std::string formBoundary = "----CrashFormBoundary7MA4YWxkTrZu0gW";

// File bytes that come close to the delimiter without being one.
std::string nearMissFileBytes() {
    // Four rounds of every byte value 0 to 255 give 1024 bytes, with CR, LF and dash all among
    // them.
    std::string bytes;
    for (int round = 0; round < 4; ++round)
        for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
    const std::string delimiter = "\r\n--" + formBoundary;
    // Every proper prefix of the delimiter followed by Z, for example "\r\n-Z" at length 3, so a
    // partial match must be given up and its bytes passed on as data.
    for (std::size_t length = 1; length < delimiter.size(); ++length) bytes += delimiter.substr(0, length) + "Z";
    bytes += "--" + formBoundary + "\r\n";            // the boundary with no CRLF before it
    bytes += "\n--" + formBoundary + "\r\n";          // a lone LF before it
    bytes += "\r--" + formBoundary + "\r\n";          // a lone CR before it
    bytes += "\r\n-" + formBoundary + "\r\n";         // one dash short
    bytes += "\r\r\n\r\n-\r\n--\r\r\n--" + formBoundary.substr(0, 10) + "\r";
    // Three NUL bytes, then a delimiter whose last boundary character is replaced by x.
    bytes += std::string(3, '\0') + "\r\n--" + formBoundary.substr(0, formBoundary.size() - 1) + "x";
    // The last bytes begin the delimiter too, right before the real one.
    return bytes + delimiter.substr(0, delimiter.size() - 1);
}

// The comment field is empty, and the file part ends with all but the last byte of the delimiter,
// directly before the real delimiter.
const std::vector<Part> uploadParts = {{"product", std::nullopt, "Reverb"},
                                       {"platform", std::nullopt, "win"},
                                       {"version", std::nullopt, "1.4.2"},
                                       {"osVersion", std::nullopt, "Windows 10.0.19045"},
                                       {"comment", std::nullopt, ""},
                                       {"files", "Host.exe.1234.zip", nearMissFileBytes()}};

TEST(MultipartReader, AnUploadFormReadsTheSameInAnyPieceSizes) {
    const std::string body = composeForm(uploadParts, formBoundary);
    // The delimiter is CR LF, two dashes and the boundary: 36 + 4 = 40 bytes for formBoundary.
    const std::size_t delimiterBytes = formBoundary.size() + 4;
    // Besides tiny sizes and the whole body, sizes of 39, 40 and 41 make the delimiter straddle
    // piece edges in different ways.
    for (std::size_t pieceSize : {body.size(), std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                                  std::size_t{64}, std::size_t{1000}, delimiterBytes - 1, delimiterBytes,
                                  delimiterBytes + 1}) {
        SCOPED_TRACE("pieces of " + std::to_string(pieceSize));
        Reading reading = readInPieces(body, formBoundary, pieceSize);
        // The closing delimiter must be recognised during feed itself, not only once finish is
        // called.
        EXPECT_EQ(reading.lastFeed, MultipartReader::State::Ended);
        EXPECT_EQ(reading.finished, MultipartReader::State::Ended);
        EXPECT_EQ(reading.parts, uploadParts);
    }
}

// Fed in one call, every slice handed to partData must lie inside body's own storage, meaning part
// bytes are passed through rather than copied into a buffer.
TEST(MultipartReader, PartBytesAreViewsIntoTheFedBytes) {
    const std::string body = composeForm(uploadParts, formBoundary);
    PartRecorder recorder;
    MultipartReader reader(formBoundary, recorder);
    EXPECT_EQ(reader.feed(body), MultipartReader::State::Ended);
    ASSERT_FALSE(recorder.pieces.empty());
    for (std::string_view piece : recorder.pieces) {
        EXPECT_GE(piece.data(), body.data());
        EXPECT_LE(piece.data() + piece.size(), body.data() + body.size());
    }
}

TEST(MultipartReader, HoldsBackLessThanADelimiterOfTheFilesBytes) {
    const std::string body = composeForm(uploadParts, formBoundary);
    const std::string& fileBytes = uploadParts.back().data;
    // The file part's head text is unique because it holds the file name, so find lands on it, and
    // adding its length gives the offset of the first file byte.
    const std::size_t fileStart = body.find(partHead(uploadParts.back())) + partHead(uploadParts.back()).size();
    // Delimiter length minus one, that is 39 here: the most the reader may keep back as a possible
    // delimiter prefix.
    const std::size_t mostHeldBack = formBoundary.size() + 4 - 1;
    PartRecorder recorder;
    MultipartReader reader(formBoundary, recorder);
    for (std::size_t at = 0; at < body.size(); ++at) {
        reader.feed(body.substr(at, 1));
        if (at < fileStart || at >= fileStart + fileBytes.size()) continue;
        // The number of file bytes fed so far; at == fileStart gives 1.
        std::size_t fed = at + 1 - fileStart;
        ASSERT_EQ(recorder.parts.size(), uploadParts.size());
        // Holds when at most 39 fed bytes are still unreported. For example, after 100 file bytes
        // at least 61 must have reached partData.
        ASSERT_GE(recorder.parts.back().data.size() + mostHeldBack, fed) << "at " << at;
    }
    EXPECT_EQ(reader.finish(), MultipartReader::State::Ended);
}

struct GoodBody {
    const char* what;
    std::string body;
    std::vector<Part> parts;
};

TEST(MultipartReader, PreamblePaddingEpilogueAndHeaderVariantsAreRead) {
    const std::vector<GoodBody> bodies = {
        {"no parts", "--AaB03x--", {}},
        {"a preamble, then an epilogue holding another delimiter",
         "This is a preamble.\r\n--AaB03 --AaB03y \r\n--AaB03\r\n"
         "--AaB03x\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\none\r\n--AaB03x--\r\n"
         "epilogue\r\n--AaB03x\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\ntwo\r\n--AaB03x--",
         {{"a", std::nullopt, "one"}}},
        {"a preamble that is only a line end",
         "\r\n--AaB03x\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\none\r\n--AaB03x--",
         {{"a", std::nullopt, "one"}}},
        {"transport padding after each delimiter",
         "--AaB03x \t \r\nContent-Disposition: form-data; name=\"a\"\r\n\r\none\r\n--AaB03x\t\r\n"
         "Content-Disposition: form-data; name=\"b\"\r\n\r\n\r\n--AaB03x--  \r\n",
         {{"a", std::nullopt, "one"}, {"b", std::nullopt, ""}}},
        {"line ends and near-miss delimiters inside a part",
         "--AaB03x\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n\r\n\r\n--AaB03\r\n-AaB03x\r\r\n--AaB03x--",
         {{"a", std::nullopt, "\r\n\r\n--AaB03\r\n-AaB03x\r"}}},
        {"names in any case, token values, spaces around the equals sign",
         "--AaB03x\r\ncontent-disposition:Form-Data;NAME=field1 ; FileName = report.zip\r\n\r\nx\r\n--AaB03x--",
         {{"field1", "report.zip", "x"}}},
        {"quoted values with backslash escapes",
         "--AaB03x\r\nContent-Disposition: form-data; name=\"a\\\"b\\\\c;d\"; filename=\"C:\\\\dumps\\\\x.zip\"\r\n\r\nx\r\n"
         "--AaB03x--",
         {{"a\"b\\c;d", "C:\\dumps\\x.zip", "x"}}},
        {"an empty file name is still a file name; no name is an empty name",
         "--AaB03x\r\nContent-Disposition: form-data; filename=\"\"\r\n\r\nx\r\n--AaB03x--",
         {{"", "", "x"}}},
        {"filename* and other parameters and header fields are ignored",
         "--AaB03x\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Disposition: form-data; name=\"a\"; "
         "filename*=UTF-8''r%C3%A9.zip; size=3\r\nX-Extra: \"unbalanced\r\n\r\nx\r\n--AaB03x--",
         {{"a", std::nullopt, "x"}}},
        {"a folded Content-Disposition",
         "--AaB03x\r\nContent-Disposition: form-data;\r\n name=\"a\";\r\n\tfilename=\"f\"\r\n\r\nx\r\n--AaB03x--",
         {{"a", "f", "x"}}},
    };
    // Each body is read whole, a byte at a time and in pieces of five, and must give the same
    // parts each time.
    for (const GoodBody& good : bodies) {
        for (std::size_t pieceSize : {good.body.size(), std::size_t{1}, std::size_t{5}}) {
            SCOPED_TRACE(std::string(good.what) + ", pieces of " + std::to_string(pieceSize));
            // std::max keeps pieceSize off zero, which would stall the loop in readInPieces.
            Reading reading = readInPieces(good.body, "AaB03x", std::max<std::size_t>(pieceSize, 1));
            // Only the state after finish is checked. The "no parts" body ends without a line end
            // after its closing dashes.
            EXPECT_EQ(reading.finished, MultipartReader::State::Ended);
            EXPECT_EQ(reading.parts, good.parts);
        }
    }
}

struct BrokenBody {
    const char* what;
    std::string body;
    // The same default cap that readInPieces uses; only the two head-size cases lower it.
    std::size_t maxPartHeadBytes = 16 * 1024;
};

// Only the state after finish is checked, since a truncated body can only be known as broken
// there.
TEST(MultipartReader, MalformedBodiesAreBroken) {
    const std::string partA = "--AaB03x\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\none";
    const std::vector<BrokenBody> bodies = {
        {"an empty body", ""},
        {"only a preamble", "no delimiter here\r\n--AaB03"},
        {"no closing delimiter", partA},
        {"no closing delimiter after a line end", partA + "\r\n"},
        {"the body ends after a delimiter line", partA + "\r\n--AaB03x\r\n"},
        {"the body ends inside a part head", "--AaB03x\r\nContent-Disposition: form-da"},
        {"the body ends after one closing dash", partA + "\r\n--AaB03x-"},
        {"letters after a delimiter", partA + "\r\n--AaB03xyz\r\n--AaB03x--"},
        {"letters after the first delimiter", "--AaB03xyz\r\n" + partA.substr(10) + "\r\n--AaB03x--"},
        {"a CR without its LF after a delimiter", "--AaB03x\rContent-Disposition: form-data\r\n\r\n\r\n--AaB03x--"},
        {"padding before the closing dashes", partA + "\r\n--AaB03x --"},
        {"one dash then a letter", partA + "\r\n--AaB03x-x--"},
        {"a disposition other than form-data",
         "--AaB03x\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nx\r\n--AaB03x--"},
        {"no Content-Disposition", "--AaB03x\r\nContent-Type: text/plain\r\n\r\nx\r\n--AaB03x--"},
        {"an empty part head", "--AaB03x\r\n\r\nx\r\n--AaB03x--"},
        {"two Content-Dispositions",
         "--AaB03x\r\nContent-Disposition: form-data; name=\"a\"\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n"
         "x\r\n--AaB03x--"},
        {"two name parameters", "--AaB03x\r\nContent-Disposition: form-data; name=a; name=b\r\n\r\nx\r\n--AaB03x--"},
        {"an unterminated quoted name", "--AaB03x\r\nContent-Disposition: form-data; name=\"a\r\n\r\nx\r\n--AaB03x--"},
        {"a parameter without a value", "--AaB03x\r\nContent-Disposition: form-data; name\r\n\r\nx\r\n--AaB03x--"},
        {"a header line without a colon", "--AaB03x\r\nContent-Disposition form-data\r\n\r\nx\r\n--AaB03x--"},
        {"a bare LF inside the part head",
         "--AaB03x\r\nContent-Disposition: form-data; name=\"a\"\nX: y\r\n\r\nx\r\n--AaB03x--"},
        {"a folded line with no field above it",
         "--AaB03x\r\n name=\"a\"\r\nContent-Disposition: form-data\r\n\r\nx\r\n--AaB03x--"},
        {"a part head over the cap",
         "--AaB03x\r\nContent-Disposition: form-data; name=\"a\"\r\nX-Filler: " + std::string(100, 'f') +
             "\r\n\r\nx\r\n--AaB03x--",
         96},
        {"a part head that never ends", "--AaB03x\r\nX-Filler: " + std::string(5000, 'f'), 1024},
    };
    for (const BrokenBody& broken : bodies) {
        // The empty body is fed in whole-body pieces of size 1 as well, which means no feed call
        // happens at all, and finish alone must report Broken.
        for (std::size_t pieceSize : {std::max<std::size_t>(broken.body.size(), 1), std::size_t{1}}) {
            SCOPED_TRACE(std::string(broken.what) + ", pieces of " + std::to_string(pieceSize));
            Reading reading = readInPieces(broken.body, "AaB03x", pieceSize, broken.maxPartHeadBytes);
            EXPECT_EQ(reading.finished, MultipartReader::State::Broken);
        }
    }
}

TEST(MultipartReader, APartHeadOfExactlyTheCapIsReadAndOneByteMoreIsBroken) {
    const Part part{"a", std::nullopt, "x"};
    const std::string body = composeForm({part}, "AaB03x");
    const std::size_t headBytes = partHead(part).size(); // the empty line included
    // A cap of exactly the head's length, blank line included, is read both whole and byte by
    // byte. One byte less is refused.
    EXPECT_EQ(readInPieces(body, "AaB03x", body.size(), headBytes).finished, MultipartReader::State::Ended);
    EXPECT_EQ(readInPieces(body, "AaB03x", 1, headBytes).parts, std::vector<Part>{part});
    EXPECT_EQ(readInPieces(body, "AaB03x", body.size(), headBytes - 1).finished, MultipartReader::State::Broken);
}

TEST(MultipartReader, BrokenIsFinalAndReportsNothingMore) {
    PartRecorder recorder;
    MultipartReader reader("AaB03x", recorder);
    // The ! right after the delimiter breaks the reader during this very feed.
    EXPECT_EQ(reader.feed("--AaB03x\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\none\r\n--AaB03x!"),
              MultipartReader::State::Broken);
    // Counts taken at the break, so the later feed and finish can be shown to add no listener
    // calls.
    const std::size_t calls = recorder.calls;
    const std::size_t parts = recorder.parts.size();
    EXPECT_EQ(reader.feed("\r\n--AaB03x\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\ntwo\r\n--AaB03x--"),
              MultipartReader::State::Broken);
    EXPECT_EQ(reader.finish(), MultipartReader::State::Broken);
    EXPECT_EQ(recorder.calls, calls);
    EXPECT_EQ(recorder.parts.size(), parts);

    // A boundary multipartBoundary would refuse can frame nothing.
    for (std::string boundary : {std::string(), std::string("a\r\nb"), std::string(71, 'b')}) {
        MultipartReader refused(boundary, recorder);
        EXPECT_EQ(refused.state(), MultipartReader::State::Broken);
        EXPECT_EQ(refused.feed("--" + boundary + "--"), MultipartReader::State::Broken);
    }
}

TEST(MultipartReader, AListenerRefusingAPartStopsTheReader) {
    const std::string body = composeForm(uploadParts, formBoundary);
    for (std::size_t pieceSize : {body.size(), std::size_t{1}}) {
        SCOPED_TRACE("pieces of " + std::to_string(pieceSize));
        // Refuses the second part, platform.
        PartRecorder recorder(2);
        MultipartReader reader(formBoundary, recorder);
        MultipartReader::State state = MultipartReader::State::Reading;
        // The state of each feed overwrites the last, so only the final one is checked. It must
        // still be Stopped after the refusal.
        for (std::size_t at = 0; at < body.size(); at += pieceSize) state = reader.feed(body.substr(at, pieceSize));
        EXPECT_EQ(state, MultipartReader::State::Stopped);
        EXPECT_EQ(reader.finish(), MultipartReader::State::Stopped);
        // The refused part started, and nothing of it or after it arrived.
        ASSERT_EQ(recorder.parts.size(), 2u);
        EXPECT_EQ(recorder.parts[0], uploadParts[0]);
        // The refused part keeps its name but gets no data.
        EXPECT_EQ(recorder.parts[1], (Part{uploadParts[1].name, std::nullopt, ""}));
    }
}

// The cases expect: parameter names and the media type in any case; quotes around the boundary; a
// backslash dropped from a quoted value; exactly 70 characters allowed but not 71. They refuse
// empty, unterminated or duplicate boundaries, a trailing space, @ in a token, an escaped quote,
// and every media type other than multipart/form-data.
TEST(MultipartBoundary, IsTakenFromFormDataContentTypesOnly) {
    const std::string seventy(70, 'b');
    const struct {
        std::string contentType;
        std::optional<std::string> boundary;
    } cases[] = {
        {"multipart/form-data; boundary=AaB03x", "AaB03x"},
        {"multipart/form-data;boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW", "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
        {"Multipart/Form-Data; BOUNDARY=AaB03x", "AaB03x"},
        {"  multipart/form-data ; charset=utf-8; Boundary = \"AaB03x\" ;", "AaB03x"},
        {"multipart/form-data; boundary=\"with space:and=(others)?\"", "with space:and=(others)?"},
        {"multipart/form-data; boundary=\"a\\bc\"", "abc"},
        {"multipart/form-data; boundary=" + seventy, seventy},
        {"multipart/form-data; boundary=" + seventy + "b", std::nullopt},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; charset=utf-8", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=\"\"", std::nullopt},
        {"multipart/form-data; boundary=\"AaB03x", std::nullopt},
        {"multipart/form-data; boundary=\"ends with a space \"", std::nullopt},
        {"multipart/form-data; boundary=a@b", std::nullopt},
        {"multipart/form-data; boundary=\"a\\\"b\"", std::nullopt},
        {"multipart/form-data; boundary=one; boundary=two", std::nullopt},
        {"multipart/mixed; boundary=AaB03x", std::nullopt},
        {"multipart/form-data-extra; boundary=AaB03x", std::nullopt},
        {"application/x-www-form-urlencoded", std::nullopt},
        {"", std::nullopt},
    };
    // The content type is printed on mismatch, so a failing case can be told apart from the
    // others.
    for (const auto& each : cases) EXPECT_EQ(multipartBoundary(each.contentType), each.boundary) << each.contentType;
}

} // namespace
} // namespace crashreporter
