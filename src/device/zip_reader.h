// A ZIP archive opened for reading through libzip over any RandomAccess source (a file on
// disk, bytes in memory), so that every caller reads archives the same way whatever the
// file's name or where the bytes come from.
#pragma once

#include <zip.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"
#include "random_access.h"

namespace kelvane::device {

class ZipReader {
 public:
  // The reader must outlive the archive.
  static Result<std::unique_ptr<ZipReader>> open(RandomAccess& reader);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  zip_t* get() const { return zip_; }
  std::uint64_t entries() const;
  // The entry's name as UTF-8 (libzip guesses CP437 for names not marked as UTF-8).
  std::string name(std::uint64_t i) const;
  // The uncompressed size that the directory declares; nothing when it cannot be read.
  std::optional<std::uint64_t> declaredSize(std::uint64_t i) const;

 private:
  struct SourceState {
    RandomAccess* reader;
    std::uint64_t offset = 0;
    zip_error_t error{};
  };
  static zip_int64_t sourceCallback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd);

  explicit ZipReader(RandomAccess& reader);
  SourceState state_;
  zip_t* zip_ = nullptr;
};

}  // namespace kelvane::device
