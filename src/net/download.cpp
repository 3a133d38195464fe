#include "net/download.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "core/files.h"
#include "core/text.h"
#include "platform/platform.h"

namespace kelvane::net {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 256 << 10;

struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::unexpected<Error> fault(std::string text, DownloadFailure failure) {
  return std::unexpected(Error::withPayload(std::move(text), std::move(failure)));
}

// A fresh part file in the options' folder, opened for writing with their mode. "x" makes it
// fail on a name that exists, so a random name is tried a few times.
Result<std::pair<fs::path, FilePtr>> createPart(const DownloadOptions& opts) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::uint32_t n = 0;
    if (!platform::randomBytes(&n, sizeof n))
      return fault("random source unavailable", {.fault = DownloadFault::create});
    fs::path p = partPath(opts.folder / (opts.stem + "-" + std::to_string(n) + ".download"));
    FilePtr f(platform::openFile(p, "wbx"));
    if (!f) continue;
    std::error_code ec;
    if (opts.mode) fs::permissions(p, *opts.mode, ec);
    if (ec) {
      f.reset();
      std::error_code ignored;
      fs::remove(p, ignored);
      return fault("create " + platform::utf8(p) + ": " + ec.message(), {.fault = DownloadFault::create});
    }
    return std::make_pair(std::move(p), std::move(f));
  }
  return fault("create " + platform::utf8(partPath(opts.folder / (opts.stem + "-*.download"))) + ": cannot create file",
               {.fault = DownloadFault::create});
}

}  // namespace

DownloadedFile::DownloadedFile(DownloadedFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}

DownloadedFile& DownloadedFile::operator=(DownloadedFile&& other) noexcept {
  if (this != &other) {
    DownloadedFile dropped(std::move(*this));
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

DownloadedFile::~DownloadedFile() {
  std::error_code ec;
  if (!path_.empty()) fs::remove(path_, ec);
}

Status DownloadedFile::keep(const fs::path& target) {
  std::error_code ec;
  fs::rename(path_, target, ec);
  if (ec) return fail("rename " + platform::utf8(path_) + ": " + ec.message());
  path_.clear();
  return {};
}

Result<DownloadedFile> download(const Cancel& cancel, const std::string& url, const DownloadOptions& opts) {
  const HttpClient& client = opts.client ? *opts.client : defaultClient();
  auto resp = client.get(cancel, url, opts.headers);
  if (!resp) return std::unexpected(resp.error());
  if (const int status = (*resp)->status(); status != 200)
    return fault("HTTP " + std::to_string(status), {.fault = DownloadFault::status, .status = status});

  auto created = createPart(opts);
  if (!created) return std::unexpected(created.error());
  // Declared after the result, so the file is closed before the result removes it on a failure
  // (Windows cannot remove a file that is still open).
  DownloadedFile result(created->first);
  FilePtr out = std::move(created->second);
  const fs::path& part = result.path();

  std::unique_ptr<EVP_MD_CTX, DigestFree> sha(EVP_MD_CTX_new());
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) return fail("sha256: cannot start");
  const std::optional<std::int64_t> announced = (*resp)->contentLength();
  std::string chunk(kChunk, '\0');
  std::int64_t done = 0;
  for (;;) {
    // A chunk is filled completely unless the body ends, so progress moves in even steps. One
    // byte past the cap tells an oversized answer from one of exactly maxBytes.
    const auto room = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, opts.maxBytes + 1 - done));
    std::size_t filled = 0;
    while (filled < room) {
      auto n = (*resp)->read(chunk.data() + filled, room - filled);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      filled += *n;
    }
    if (filled == 0) break;
    done += static_cast<std::int64_t>(filled);
    if (done > opts.maxBytes) {
      resp->reset();  // an oversized answer is not read any further
      return fault("download exceeds " + std::to_string(opts.maxBytes) + " bytes", {.fault = DownloadFault::tooLarge});
    }
    if (std::fwrite(chunk.data(), 1, filled, out.get()) != filled)
      return fault("write " + platform::utf8(part) + ": write failed", {.fault = DownloadFault::write, .file = part});
    EVP_DigestUpdate(sha.get(), chunk.data(), filled);
    if (opts.progress) opts.progress(done, announced);
  }
  resp->reset();
  if (std::fclose(out.release()) != 0)
    return fault("write " + platform::utf8(part) + ": close failed", {.fault = DownloadFault::close, .file = part});

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_DigestFinal_ex(sha.get(), md, &mdLen);
  std::string got = hexLower(std::string_view(reinterpret_cast<const char*>(md), mdLen));
  if (!opts.sha256.empty() && !iequalsASCII(got, opts.sha256))
    return fault("sha256 mismatch: " + got, {.fault = DownloadFault::digest, .sha256 = got});
  return result;
}

}  // namespace kelvane::net
