/*
 * Tests UploadForm, which takes a multipart upload part by part, and checkUploadForm, which then
 * gives a FormVerdict with an HTTP status and reason. The helper judge calls beginPart for each
 * part, addText in three-byte pieces for fields and fileWanted for the file part. It asks for the
 * verdict last, passing whether a key header was sent. The tests pin each wrong form's status and
 * reason and whether its file would be kept, plus the part cap and constantTimeEquals.
 */
#include "receiver/http/upload_form.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace crashreporter {
namespace {

struct Part {
    std::string name;
    std::string value; // for a file: its file name
    bool isFile = false;
};

// A passing form: four text fields, then one file part named files, for the product whose key the
// first test sends.
const std::vector<Part> goodParts = {
    {"product", "Reverb"}, {"platform", "win"}, {"version", "1.4.2"}, {"osVersion", "Windows 10.0.19045"},
    {"files", "Host.exe.1234.zip", true}};

struct Outcome {
    FormVerdict verdict;
    bool fileKept = false;
};

// A null apiKey means no key header. It reaches UploadForm as an empty text, so only
// checkUploadForm's second argument tells it from an empty key, as the 401 reasons of those two
// cases show.
Outcome judge(const std::vector<Part>& parts, const std::string* apiKey) {
    ProductKeys keys{{"Reverb", "key-reverb"}, {"Delay", "key-delay"}};
    UploadForm form(keys, apiKey ? *apiKey : "");
    Outcome outcome;
    for (const Part& part : parts) {
        if (!form.beginPart(part.name, part.isFile ? part.value : "", part.isFile)) break;
        if (part.isFile) {
            // fileWanted is read right after the file part begins, and the flag is only ever set.
            // In "two files" the first file counts as kept although the verdict is 400.
            outcome.fileKept = outcome.fileKept || form.fileWanted();
        } else {
            // Text arrives in pieces, as the body streams in.
            for (std::size_t at = 0; at < part.value.size(); at += 3) form.addText(std::string_view(part.value).substr(at, 3));
        }
    }
    outcome.verdict = checkUploadForm(form, apiKey != nullptr);
    return outcome;
}

TEST(UploadForm, TheFourFieldsAndOneFilePartWithTheProductsKeyAreAccepted) {
    std::string key = "key-reverb";
    Outcome outcome = judge(goodParts, &key);
    EXPECT_EQ(outcome.verdict.status, 200);
    EXPECT_TRUE(outcome.fileKept);
}

// The file is not kept when the key or product fails or the file comes before a field. A form that
// fails only later, as with no osVersion, still keeps it.
TEST(UploadForm, EachWrongFormGetsItsStatusAndReasonAndKeepsNoUnauthorisedFile) {
    auto without = [](const std::string& name) {
        std::vector<Part> parts;
        for (const Part& part : goodParts)
            if (part.name != name) parts.push_back(part);
        return parts;
    };
    // with inserts extra before index at. with(without("files"), 4, ...) appends after the four
    // fields, and with(without("product"), 4, ...) places the product after the file.
    auto with = [](std::vector<Part> parts, std::size_t at, Part extra) {
        parts.insert(parts.begin() + static_cast<std::ptrdiff_t>(at), std::move(extra));
        return parts;
    };
    std::string reverbKey = "key-reverb";
    std::string delayKey = "key-delay";
    // wrongKey differs from the Reverb key in its last character and prefixKey lacks it, so both
    // show that the whole key is compared.
    std::string wrongKey = "key-reverc";
    std::string prefixKey = "key-rever";
    std::string emptyKey = "";
    struct Case {
        const char* label;
        std::vector<Part> parts;
        const std::string* key;
        int status;
        std::string reason;
        bool fileKept;
    };
    // An unknown product reads as a key not valid for this product, and a field longer than
    // maxFieldBytes is reported by name. An unrecognised field such as comment is skipped without
    // affecting the verdict.
    const std::vector<Case> cases = {
        {"no key header", goodParts, nullptr, 401, "missing X-API-Key header", false},
        {"empty key", goodParts, &emptyKey, 401, "API key is not valid for this product", false},
        {"wrong key", goodParts, &wrongKey, 401, "API key is not valid for this product", false},
        {"key prefix", goodParts, &prefixKey, 401, "API key is not valid for this product", false},
        {"another product's key", goodParts, &delayKey, 401, "API key is not valid for this product", false},
        {"unknown product", with(without("product"), 0, {"product", "Chorus"}), &reverbKey, 401,
         "API key is not valid for this product", false},
        {"no product", without("product"), &reverbKey, 400, "missing form field product", false},
        {"no osVersion", without("osVersion"), &reverbKey, 400, "missing form field osVersion", true},
        {"version twice", with(goodParts, 2, {"version", "2"}), &reverbKey, 400,
         "form field version given more than once", true},
        {"no file", without("files"), &reverbKey, 400, "missing file part", false},
        {"two files", with(goodParts, 5, {"files", "b.zip", true}), &reverbKey, 400, "more than one file part", true},
        {"file named otherwise", with(without("files"), 4, {"upload", "a.zip", true}), &reverbKey, 400,
         "the file part must be named files", false},
        {"file before the product", with(without("product"), 4, {"product", "Reverb"}), &reverbKey, 400,
         "the form fields must come before the file part", false},
        {"field too long", with(without("version"), 0, {"version", std::string(maxFieldBytes + 1, '9')}), &reverbKey,
         400, "form field version is too long", true},
        {"unknown extra field is ignored", with(goodParts, 1, {"comment", "hello"}), &reverbKey, 200, "", true},
    };
    for (const Case& c : cases) {
        Outcome outcome = judge(c.parts, c.key);
        EXPECT_EQ(outcome.verdict.status, c.status) << c.label;
        EXPECT_EQ(outcome.verdict.reason, c.reason) << c.label;
        EXPECT_EQ(outcome.fileKept, c.fileKept) << c.label;
    }
}

// beginPart accepts exactly maxFormParts parts and refuses the next one.
TEST(UploadForm, TooManyPartsStopTheForm) {
    ProductKeys keys{{"Reverb", "k"}};
    UploadForm form(keys, "k");
    for (std::size_t i = 0; i < maxFormParts; ++i) EXPECT_TRUE(form.beginPart("x", "", false));
    EXPECT_FALSE(form.beginPart("x", "", false));
}

// A prefix is never equal, and bytes after an embedded NUL still count, so the comparison covers
// the whole std::string lengths.
TEST(UploadForm, ConstantTimeEqualsComparesWholeTexts) {
    struct Case {
        std::string left, right;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"", "", true}, {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "ab", false},
        {"ab", "abc", false}, {"", "a", false}, {std::string("a\0b", 3), std::string("a\0c", 3), false},
    };
    for (const Case& c : cases) EXPECT_EQ(constantTimeEquals(c.left, c.right), c.equal) << c.left << "|" << c.right;
}

} // namespace
} // namespace crashreporter
