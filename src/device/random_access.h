// A byte source that can be read at any offset: a file on disk, or a package being installed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "core/error.h"

namespace kelvane::device {

class RandomAccess {
 public:
  virtual ~RandomAccess() = default;
  // Reads up to `n` bytes at `offset`; fewer only at the end of the source.
  [[nodiscard]] virtual Result<std::size_t> readAt(void* buf, std::size_t n, std::uint64_t offset) = 0;
  virtual std::uint64_t size() const = 0;
};

// A file opened for reading; the file is closed when the object goes.
[[nodiscard]] Result<std::unique_ptr<RandomAccess>> openFileReader(const std::filesystem::path& path);

}  // namespace kelvane::device
