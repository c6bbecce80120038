// The crash upload form as the receiver checks it (multipart/form-data, RFC 7578):
// the text fields "product", "platform", "version" and "osVersion", each once,
// and one file part "files" holding the ZIP. The API key sent in "X-API-Key"
// must be the one configured for the product.
//
// UploadForm collects the parts while the body streams in; checkUploadForm
// judges the result. Neither touches the network or the disk: the caller writes
// the file part's bytes where it likes when fileWanted() says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace crashreporter {

// product -> API key
using ProductKeys = std::map<std::string, std::string, std::less<>>;

inline constexpr std::size_t maxFieldBytes = 1024;
inline constexpr std::size_t maxFormParts = 16;
inline constexpr std::string_view uploadFieldNames[] = {"product", "platform", "version", "osVersion"};
inline constexpr std::string_view uploadFileFieldName = "files";

// Equal texts, compared in time that depends on the lengths only, not on where
// the first difference lies.
bool constantTimeEquals(std::string_view left, std::string_view right);

// True when `apiKey` is the key configured for `product`. An unknown product is
// compared against a dummy key so that the time taken does not tell products apart.
bool apiKeyAuthorizes(const ProductKeys& keys, std::string_view product, std::string_view apiKey);

class UploadForm {
public:
    UploadForm(const ProductKeys& keys, std::string_view apiKey) : keys_(keys), apiKey_(apiKey) {}

    // A part's headers arrived. False when the form has too many parts to go on.
    bool beginPart(std::string_view name, std::string_view fileName, bool isFile);
    // Bytes of the current text part; files go to the caller instead.
    void addText(std::string_view bytes);
    // True while the current part is the file part and the fields before it
    // authorise the upload: only then should its bytes be kept.
    bool fileWanted() const { return fileWanted_; }
    bool currentIsFile() const { return currentIsFile_; }

    struct Field {
        std::string name;
        std::string value;
        bool tooLong = false;
    };
    const std::vector<Field>& fields() const { return fields_; }
    // The value of the first field of that name, or empty text.
    std::string value(std::string_view name) const;

    std::size_t fileParts() const { return fileParts_; }
    std::size_t keptFileParts() const { return keptFileParts_; }
    const std::string& fileFieldName() const { return fileFieldName_; }
    const std::string& fileName() const { return fileName_; }
    std::string_view apiKey() const { return apiKey_; }
    const ProductKeys& keys() const { return keys_; }

private:
    const ProductKeys& keys_;
    std::string apiKey_;
    std::vector<Field> fields_;
    std::size_t parts_ = 0;
    std::size_t fileParts_ = 0;
    std::size_t keptFileParts_ = 0;
    std::string fileFieldName_;
    std::string fileName_;
    bool currentIsFile_ = false;
    bool fileWanted_ = false;
};

struct FormVerdict {
    int status = 200; // 200, or 400 / 401 with a reason
    std::string reason;
    bool accepted() const { return status == 200; }
};

// The judgement once the body is complete: 401 when the key is missing or not
// the product's; 400 when a field is missing, repeated or too long, or when
// there is not exactly one file part named "files" following the fields.
FormVerdict checkUploadForm(const UploadForm& form, bool apiKeyPresent);

} // namespace crashreporter
