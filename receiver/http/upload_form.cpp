/*
 * Implements the upload checks. The key comparison takes time that depends only on the lengths,
 * and the key is checked per product. UploadForm collects text fields part by part, capped in
 * length, and decides whether the file part's bytes are kept; checkUploadForm gives the verdict
 * once the body has ended. beginPart and addText must be called in the order the parts arrive,
 * because beginPart reads the fields collected so far.
 */
#include "receiver/http/upload_form.h"

#include <algorithm>

namespace crashreporter {

bool constantTimeEquals(std::string_view left, std::string_view right) {
    // Walk the longer text whole; any length difference or byte difference
    // leaves a bit set in `difference`.
    std::size_t length = std::max(left.size(), right.size());
    unsigned difference = left.size() == right.size() ? 0u : 1u;
    for (std::size_t i = 0; i < length; ++i) {
        // Example: "abc" against "ab" runs three rounds, the last comparing 'c' with 0, and
        // difference is already 1 from the unequal lengths.
        unsigned char a = i < left.size() ? static_cast<unsigned char>(left[i]) : 0;
        unsigned char b = i < right.size() ? static_cast<unsigned char>(right[i]) : 0;
        difference |= static_cast<unsigned>(a ^ b);
    }
    // Keep the compiler from turning the loop into an early-exit comparison.
    volatile unsigned result = difference;
    return result == 0;
}

bool apiKeyAuthorizes(const ProductKeys& keys, std::string_view product, std::string_view apiKey) {
    static const std::string dummyKey(64, '\0');
    auto found = keys.find(product);
    bool equal = constantTimeEquals(found == keys.end() ? std::string_view(dummyKey) : found->second, apiKey);
    // The comparison runs whether or not the product was found; only then do found and a non-empty
    // apiKey decide, so an empty key is refused even against an empty configured key.
    return found != keys.end() && !apiKey.empty() && equal;
}

bool UploadForm::beginPart(std::string_view name, std::string_view fileName, bool isFile) {
    // parts_ counts text and file parts alike; with maxFormParts 16, the seventeenth call returns
    // false.
    if (++parts_ > maxFormParts) return false;
    currentIsFile_ = isFile;
    fileWanted_ = false;
    if (isFile) {
        ++fileParts_;
        fileFieldName_.assign(name);
        // Only the file name is cut to maxFieldBytes; it is never flagged as too long.
        fileName_.assign(fileName.substr(0, maxFieldBytes));
        // Keep the bytes of the first file part only, and only when the product
        // named before it is one this key may upload for.
        fileWanted_ = fileParts_ == 1 && name == uploadFileFieldName &&
                      apiKeyAuthorizes(keys_, value("product"), apiKey_);
        // value("product") sees only the fields received so far, so a product field sent after the
        // file part leaves fileWanted_ false and keptFileParts_ at 0.
        if (fileWanted_) ++keptFileParts_;
        return true;
    }
    fields_.push_back(Field{std::string(name), {}, false});
    return true;
}

void UploadForm::addText(std::string_view bytes) {
    // Text that arrives during a file part, or before any part has begun, is dropped.
    if (currentIsFile_ || fields_.empty()) return;
    Field& field = fields_.back();
    // value never grows past maxFieldBytes, so room cannot underflow: with 1000 bytes stored and
    // 100 arriving, 24 are appended and tooLong is set.
    std::size_t room = maxFieldBytes - field.value.size();
    if (bytes.size() > room) field.tooLong = true;
    field.value.append(bytes.substr(0, room));
}

std::string UploadForm::value(std::string_view name) const {
    for (const Field& field : fields_) {
        if (field.name == name) return field.value;
    }
    return {};
}

FormVerdict checkUploadForm(const UploadForm& form, bool apiKeyPresent) {
    if (!apiKeyPresent) return {401, "missing X-API-Key header"};
    // The key is checked only when a product field exists; a missing product is left for the field
    // loop, which answers 400.
    bool hasProduct = std::any_of(form.fields().begin(), form.fields().end(),
                                  [](const UploadForm::Field& field) { return field.name == "product"; });
    if (hasProduct && !apiKeyAuthorizes(form.keys(), form.value("product"), form.apiKey()))
        return {401, "API key is not valid for this product"};

    for (std::string_view name : uploadFieldNames) {
        auto count = std::count_if(form.fields().begin(), form.fields().end(),
                                   [&](const UploadForm::Field& field) { return field.name == name; });
        if (count == 0) return {400, "missing form field " + std::string(name)};
        if (count > 1) return {400, "form field " + std::string(name) + " given more than once"};
    }
    for (const UploadForm::Field& field : form.fields()) {
        if (field.tooLong) return {400, "form field " + field.name.substr(0, 64) + " is too long"};
    }
    if (form.fileParts() == 0) return {400, "missing file part"};
    if (form.fileParts() > 1) return {400, "more than one file part"};
    if (form.fileFieldName() != uploadFileFieldName) return {400, "the file part must be named files"};
    // By this point a product key that fails has already returned 401, so a single "files" part
    // that was not kept means the fields came after it.
    if (form.keptFileParts() != 1) return {400, "the form fields must come before the file part"};
    return {};
}

} // namespace crashreporter
