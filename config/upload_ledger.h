// The upload ledger: which dumps were accepted for which plug-in, kept across
// runs in "uploaded.json" as a compact JSON array of upload keys.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/file_system.h"

namespace crashreporter {

// appDataFolder() / "uploaded.json".
std::filesystem::path uploadLedgerPath();

// The keys held by a ledger text: the elements of a JSON array, in order, each
// element that is not a string giving an empty key. Any other text holds none.
std::vector<std::string> parseUploadLedger(std::string_view text);

// What can be saved of a ledger text that is not one whole JSON array (a write
// cut short leaves most of its keys): after an optional UTF-8 byte-order mark
// and "[", every complete string element up to the first thing that is not one
// (a complete element of another kind is passed over). Nothing without the "[".
std::vector<std::string> salvageUploadLedger(std::string_view text);

// The ledger text for `keys`: ["k1","k2"], no spaces, no final line break.
std::string composeUploadLedger(const std::vector<std::string>& keys);

class UploadLedger {
public:
    explicit UploadLedger(std::filesystem::path path = uploadLedgerPath()) : path_(std::move(path)) {}

    // Replaces the keys with the file's. A missing file is a first run (no keys).
    // A file that is there but cannot be read also gives no keys, and marks the
    // ledger unreadable: saving over it would erase every key of earlier runs.
    // A file read whole that is not one JSON array is damaged: its keys are
    // salvaged, and the first save copies it to "uploaded.json.damaged".
    void load();

    // Whether an equal key (same bytes) is recorded; a hashed look-up.
    bool contains(std::string_view key) const { return index_.contains(key); }

    // Appends a key that is not recorded yet; false when it was.
    bool add(std::string key);

    // Writes every key, in order, by an atomic replace of the file (its folder made
    // first), unless the file already holds exactly that text. False when the file
    // could not be written, or the ledger is unreadable, or it is damaged and
    // its copy could not be written.
    bool save();

    // The keys in file order, then in the order they were added.
    const std::vector<std::string>& keys() const { return keys_; }
    bool unreadable() const { return unreadable_; }
    bool damaged() const { return damaged_; }
    // The keys a damaged file still gave.
    std::size_t salvagedKeys() const { return damaged_ ? salvaged_ : 0; }
    // Where a damaged file is copied before it is saved over: uploaded.json.damaged.
    std::filesystem::path damagedCopyPath() const;
    // What the last load found: Read, Missing (a first run) or Failed (unreadable).
    ReadStatus loadStatus() const { return loadStatus_; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::vector<std::string> keys_;          // order on disk, repeats of the file kept
    // Looked up by string_view, without making a string of each key asked for.
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };
    std::unordered_set<std::string, KeyHash, std::equal_to<>> index_; // the same keys, for look-ups
    bool unreadable_ = false;
    bool damaged_ = false;
    bool damagedCopied_ = false;
    std::size_t salvaged_ = 0;
    ReadStatus loadStatus_ = ReadStatus::Missing;
    std::optional<std::string> onDisk_; // the file's text as last read or written
};

} // namespace crashreporter
