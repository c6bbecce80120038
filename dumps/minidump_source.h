// Where the minidump inspection reads its bytes from: a span in memory (tests,
// the fuzzer) or a file read positionally, so that only what the verdict needs
// is ever read. Every read goes through MinidumpSource::read, which tests
// offset + length <= size in 64-bit arithmetic first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/file_system.h"

namespace crashreporter {

class MinidumpSource {
public:
    virtual ~MinidumpSource() = default;
    virtual std::uint64_t size() const = 0;

    // True when `length` bytes at `offset` lie wholly inside the file.
    bool fits(std::uint64_t offset, std::uint64_t length) const {
        return offset <= size() && length <= size() - offset;
    }
    // Copies the bytes at `offset` into `output`; false when they are not all there.
    bool read(std::uint64_t offset, std::span<std::byte> output) const {
        return fits(offset, output.size()) && readUnchecked(offset, output);
    }
    std::optional<std::uint16_t> readU16(std::uint64_t offset) const;
    std::optional<std::uint32_t> readU32(std::uint64_t offset) const;
    std::optional<std::uint64_t> readU64(std::uint64_t offset) const;

protected:
    // Called only for ranges inside [0, size()).
    virtual bool readUnchecked(std::uint64_t offset, std::span<std::byte> output) const = 0;
};

class SpanMinidumpSource final : public MinidumpSource {
public:
    explicit SpanMinidumpSource(std::span<const std::byte> bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }

private:
    bool readUnchecked(std::uint64_t offset, std::span<std::byte> output) const override;
    std::span<const std::byte> bytes_;
};

// Reads a dump file through two small windows, so that the header, the directory,
// the module records and their names usually come from a handful of reads: one
// window follows the records while the other follows the names. A window that
// is read on past its end doubles its next fill (up to windowSize); a read
// elsewhere takes over the window used least recently with a fill of
// firstFillSize only, so that a hostile file whose names lie scattered far from
// their records costs a small read per record, not a whole window. The size is
// the file's size at open; a read that comes back short counts as out of bounds.
class FileMinidumpSource final : public MinidumpSource {
public:
    static constexpr std::size_t windowSize = 64 * 1024;
    static constexpr std::size_t firstFillSize = 512;

    // Opened for readers only: a dump still held open for writing is InUse.
    ReadStatus open(const std::filesystem::path& path);
    std::uint64_t size() const override { return file_.size(); }
    // The file's size and last-write time when it was opened.
    const FileStamp& stamp() const { return file_.stamp(); }
    // The bytes read from the file so far, windows' fills included.
    std::uint64_t bytesReadFromFile() const { return bytesReadFromFile_; }

private:
    struct Window {
        std::unique_ptr<std::byte[]> bytes; // allocated on first use; only bytes read from the file are used
        std::uint64_t offset = 0;
        std::size_t length = 0;
        std::size_t fill = 0;               // what the last fill asked for
        std::uint64_t lastUse = 0;
    };

    bool readUnchecked(std::uint64_t offset, std::span<std::byte> output) const override;
    bool readFromFile(std::uint64_t offset, std::span<std::byte> output) const;
    ReadOnlyFile file_;
    mutable std::array<Window, 2> windows_;
    mutable std::uint64_t uses_ = 0;
    mutable std::uint64_t bytesReadFromFile_ = 0;
};

} // namespace crashreporter
