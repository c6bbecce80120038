/*
 * Keeps the upload keys on disk as a JSON array. load reads and parses the file, salvaging keys
 * from a damaged one; add appends keys not seen yet; save writes the whole array back. keys_ holds
 * file order plus additions, index_ mirrors it for look-ups, and onDisk_ remembers the last text
 * read or written, so an unchanged save writes nothing. Without a load first, save writes only the
 * added keys over the file.
 */
#include "config/upload_ledger.h"

#include <system_error>

#include "json/json_parser.h"
#include "json/json_writer.h"
#include "platform/atomic_file.h"
#include "platform/file_system.h"
#include "platform/known_folders.h"

namespace crashreporter {

std::filesystem::path uploadLedgerPath() { return appDataFolder() / "uploaded.json"; }

std::vector<std::string> parseUploadLedger(std::string_view text) {
    std::vector<std::string> keys;
    JsonValue document = parseJson(text);
    if (!document.isArray()) return keys;
    // asString turns each non-string element into an empty key, as the header states.
    for (const JsonValue& element : document.asArray()) keys.push_back(element.asString());
    return keys;
}

std::vector<std::string> salvageUploadLedger(std::string_view text) {
    std::vector<std::string> keys;
    constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
    if (text.starts_with(byteOrderMark)) text.remove_prefix(byteOrderMark.size());
    // Reading element by element keeps the keys before a cut-off. For ["a","b","c the loop takes
    // "a" and "b", then parseValue fails on the unfinished "c and the loop returns [a, b].
    JsonReader reader(text.data(), text.data() + text.size());
    reader.skipWhitespace();
    if (reader.cur == reader.end || *reader.cur != '[') return keys;
    ++reader.cur;
    for (;;) {
        reader.skipWhitespace();
        if (reader.cur == reader.end) return keys;
        JsonValue element;
        if (!reader.parseValue(element, 1)) return keys;
        // A complete element of another kind is skipped, and the walk goes on to the next comma.
        if (element.isString()) keys.push_back(element.stringValue());
        reader.skipWhitespace();
        if (reader.cur == reader.end || *reader.cur != ',') return keys;
        ++reader.cur;
    }
}

std::string composeUploadLedger(const std::vector<std::string>& keys) {
    // The compact array the JSON writer makes, written straight: the ledger is saved after every upload.
    std::size_t length = 2;
    // Each key is estimated at its bytes plus two quotes and a comma, plus 2 for the brackets.
    // Escapes can exceed this, so it is only a reserve. For "ab" and "c": 2+5+4 = 11, against 10
    // actual bytes.
    for (const std::string& key : keys) length += key.size() + 3;
    std::string text;
    text.reserve(length);
    text += '[';
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) text += ',';
        writeJsonString(text, keys[i]);
    }
    text += ']';
    return text;
}

void UploadLedger::load() {
    // Every field is reset, so a second load never mixes with the state of the first.
    keys_.clear();
    onDisk_.reset();
    index_.clear();
    unreadable_ = false;
    damaged_ = false;
    damagedCopied_ = false;
    salvaged_ = 0;
    std::string text;
    ReadStatus status = readWholeFile(path_, text);
    loadStatus_ = status;
    // Missing is a first run and leaves the ledger writable; any other failed status marks it
    // unreadable.
    if (status != ReadStatus::Read && status != ReadStatus::Missing) unreadable_ = true;
    if (status != ReadStatus::Read) return;
    JsonValue document = parseJson(text);
    if (document.isArray()) {
        keys_.reserve(document.asArray().size());
        for (const JsonValue& element : document.asArray()) keys_.push_back(element.asString());
    } else {
        keys_ = salvageUploadLedger(text);
        damaged_ = true;
        salvaged_ = keys_.size();
    }
    // The text is kept even when damaged: save copies it to the .damaged file from here.
    onDisk_ = std::move(text);
    index_.reserve(keys_.size());
    // Repeated keys in the file stay in keys_ but are held once in index_.
    index_.insert(keys_.begin(), keys_.end());
}

std::filesystem::path UploadLedger::damagedCopyPath() const {
    std::filesystem::path copy = path_;
    copy += ".damaged";
    return copy;
}

bool UploadLedger::add(std::string key) {
    // The index is tried first, so a duplicate add leaves keys_ unchanged.
    if (!index_.insert(key).second) return false;
    keys_.push_back(std::move(key));
    return true;
}

bool UploadLedger::save() {
    if (unreadable_) return false;
    std::string text = composeUploadLedger(keys_);
    // A file that already holds exactly this text is left as it is: most passes
    // add nothing, and rewriting the same bytes would only cost a flush to disk.
    std::error_code ignored;
    // The is_regular_file test makes save rewrite a file deleted since it was last read or
    // written.
    if (onDisk_ && *onDisk_ == text && std::filesystem::is_regular_file(path_, ignored)) return true;
    std::filesystem::create_directories(path_.parent_path(), ignored);
    // What a damaged file held is kept once, before anything is written over it.
    if (damaged_ && !damagedCopied_) {
        // When the copy fails, save fails before the damaged file is touched.
        if (!onDisk_ || !replaceFileContent(damagedCopyPath(), *onDisk_)) return false;
        damagedCopied_ = true;
    }
    if (!replaceFileContent(path_, text)) return false;
    // onDisk_ is updated only after a successful write, so a failed write is retried at the next
    // save.
    onDisk_ = std::move(text);
    return true;
}

} // namespace crashreporter
