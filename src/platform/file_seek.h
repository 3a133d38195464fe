// Positioning within large files opened with platform::openFile.
#pragma once

#include <cstdint>
#include <cstdio>

namespace kelvane::platform {

// Moves the position of the file to `offset` from its start; offsets past 2 GiB work on both
// systems (Windows' fseek takes a 32-bit long). False on failure.
bool seekFile(std::FILE* f, std::int64_t offset);

}  // namespace kelvane::platform
