// Reading a range of an open file by position, for the classes that own file
// handles: a short read is continued, an error or the end of the file is a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace crashreporter {

// `handle` is the owner's file descriptor (POSIX) or HANDLE (Windows). Reads
// exactly output.size() bytes at `offset`; false on any error or short read.
bool readExactlyAt(std::intptr_t handle, std::uint64_t offset, std::span<std::byte> output);

} // namespace crashreporter
