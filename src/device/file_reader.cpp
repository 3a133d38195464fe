/*
 * Gives random-access reads over a file through one ifstream, whose size is taken once at open and
 * whose seek-and-read pairs run under a mutex.
 */
#include <fstream>

#include "core/mutex.h"
#include "platform/platform.h"
#include "random_access.h"

namespace kelvane::device {
namespace {

class FileReader final : public RandomAccess {
 public:
  FileReader(std::ifstream in, std::uint64_t size) : in_(std::move(in)), size_(size) {}

  Result<std::size_t> readAt(void* buf, std::size_t n, std::uint64_t offset) override {
    MutexLock lock(mu_);  // one stream position shared by every reader of this file
    if (offset >= size_) return std::size_t{0};
    // Clears the eof and fail flags left by an earlier short read, which would otherwise make the
    // seek and read do nothing.
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    // Capped at the end: with size 100, offset 90 and n 64, 10 bytes are read.
    in_.read(static_cast<char*>(buf), static_cast<std::streamsize>(std::min<std::uint64_t>(n, size_ - offset)));
    if (in_.bad()) return fail("read: I/O error");
    return static_cast<std::size_t>(in_.gcount());
  }
  std::uint64_t size() const override { return size_; }

 private:
  Mutex mu_;
  std::ifstream in_ GUARDED_BY(mu_);
  std::uint64_t size_;
};

}  // namespace

Result<std::unique_ptr<RandomAccess>> openFileReader(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return fail("open " + platform::utf8(path) + ": " + ec.message());
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("open " + platform::utf8(path) + ": cannot read file");
  return std::unique_ptr<RandomAccess>(std::make_unique<FileReader>(std::move(in), size));
}

}  // namespace kelvane::device
