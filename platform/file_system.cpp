/*
 * Platform-neutral file helpers: whole-file reads built on ReadOnlyFile, an ASCII case-insensitive
 * extension test, a folder listing filtered by extension, and a path-to-text fallback.
 * readWholeFileInto opens the file, sizes a buffer from the size taken at open, reads from offset
 * 0 and only then replaces the caller's container, so a failed read leaves output as it was.
 * listFilesWithExtensions runs hasExtension on each regular file's name.
 */
#include "platform/file_system.h"

#include <new>

namespace crashreporter {
namespace {

template <typename Container>
ReadStatus readWholeFileInto(const std::filesystem::path& path, Container& output) {
    ReadOnlyFile file;
    ReadStatus status = file.open(path);
    if (status != ReadStatus::Read) return status;
    try {
        // Checked before allocating, so a size past the container's limit fails instead of
        // throwing length_error.
        if (file.size() > output.max_size()) return ReadStatus::Failed;
        Container content(static_cast<std::size_t>(file.size()), typename Container::value_type());
        auto bytes = std::as_writable_bytes(std::span(content.data(), content.size()));
        // If the file shrank since open, readAt falls short and the whole read fails.
        if (!file.readAt(0, bytes)) return ReadStatus::Failed;
        output = std::move(content);
        return ReadStatus::Read;
    } catch (const std::bad_alloc&) {
        // A file larger than memory reads as unreadable rather than ending the pass.
        return ReadStatus::Failed;
    }
}

template <typename Char>
char foldAsciiLetter(Char character) {
    // Folding works per code unit, so it serves both narrow and wide native names.
    if (character >= Char('A') && character <= Char('Z')) return static_cast<char>(character - Char('A') + 'a');
    // Non-ASCII units map to 0, which hasExtension treats as a mismatch; the below-zero test
    // catches a signed char with its high bit set.
    if (character > Char(0x7F) || character < Char(0)) return 0; // never equals a wanted ASCII byte
    return static_cast<char>(character);
}

} // namespace

ReadStatus readWholeFile(const std::filesystem::path& path, std::string& text) {
    return readWholeFileInto(path, text);
}

ReadStatus readWholeFile(const std::filesystem::path& path, ByteBuffer& bytes) {
    return readWholeFileInto(path, bytes);
}

ByteBuffer readFileBytes(const std::filesystem::path& path) {
    ByteBuffer bytes;
    // The status is dropped: a missing or failed file returns an empty buffer, the same as an
    // empty file.
    readWholeFile(path, bytes);
    return bytes;
}

std::string readTextFile(const std::filesystem::path& path) {
    std::string text;
    readWholeFile(path, text);
    return text;
}

bool hasExtension(const std::filesystem::path& fileName, std::string_view wanted) {
    const auto& name = fileName.native();
    auto dot = name.find_last_of(static_cast<std::filesystem::path::value_type>('.'));
    // A dot at index 0, as in ".profile", is not an extension; such a name, or one without a dot,
    // matches only an empty wanted.
    if (dot == name.npos || dot == 0) return wanted.empty();
    // The length includes the dot: for "a.DMP" dot is 1 and length 4, matched against ".dmp" after
    // folding.
    std::size_t length = name.size() - dot;
    if (length != wanted.size()) return false;
    for (std::size_t i = 0; i < length; ++i) {
        char folded = foldAsciiLetter(name[dot + i]);
        if (folded == 0 || folded != wanted[i]) return false;
    }
    return true;
}

std::vector<std::filesystem::path> listFilesWithExtensions(const std::filesystem::path& folder,
                                                           const std::vector<std::string>& extensions) {
    std::vector<std::filesystem::path> files;
    if (folder.empty()) return files;
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) return files;
    for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        if (error) break; // keep what was found before the listing failed
        const std::filesystem::directory_entry& entry = *entries;
        std::error_code statusError;
        // An entry whose status cannot be read is skipped rather than ending the listing.
        if (!std::filesystem::is_regular_file(entry.status(statusError)) || statusError) continue;
        std::filesystem::path name = entry.path().filename();
        for (const std::string& extension : extensions) {
            if (hasExtension(name, extension)) {
                files.push_back(entry.path());
                break;
            }
        }
    }
    return files;
}

std::string narrowPathTextOrUtf8(const std::filesystem::path& path) {
    try {
        return narrowPathText(path);
    } catch (const PathConversionError&) {
        // Only the conversion error is caught; any other exception passes on to the caller.
        return utf8PathText(path);
    }
}

} // namespace crashreporter
