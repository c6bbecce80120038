// A file mapped read-only into memory (POSIX only, the receiver's side), so that
// a large binary or PDB is read by the pages it touches, not copied whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace crashreporter {

class MappedFile {
public:
    // Nothing when the file cannot be opened, is not a regular file, is empty or
    // is larger than `maxBytes`.
    static std::optional<MappedFile> open(const std::filesystem::path& path, std::uint64_t maxBytes);
    ~MappedFile();
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&&) = delete;
    MappedFile(const MappedFile&) = delete;

    std::span<const std::byte> bytes() const { return {static_cast<const std::byte*>(address_), size_}; }

private:
    MappedFile(void* address, std::size_t size) : address_(address), size_(size) {}
    void* address_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace crashreporter
