// One download into a file: the body is streamed into a part file beside where it is wanted,
// hashed with SHA-256 and counted as it arrives, and only a complete file that passed its checks
// is handed back. Every failure on the way (the transfer, the disk, the size cap, the digest, a
// cancellation) closes and removes the part file, so a broken download leaves nothing behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "net/http_client.h"

namespace kelvane::net {

// What the download's own checks found wrong. The transfer's failures (the connection, the
// cancellation, its time limit) keep the client's error and carry no DownloadFailure.
enum class DownloadFault {
  status,    // the answer's status is not 200: "HTTP <status>"
  create,    // the part file cannot be made: "create <name>: <why>"
  write,     // writing it failed: "write <part file>: write failed"
  close,     // closing it failed: "write <part file>: close failed"
  tooLarge,  // more than maxBytes arrived: "download exceeds <maxBytes> bytes"
  digest,    // the SHA-256 differs: "sha256 mismatch: <what arrived>"
};

// The payload of such a failure (Error::find<DownloadFailure>()), for callers that word each
// fault in their own terms.
struct DownloadFailure {
  DownloadFault fault;
  int status = 0;              // status: the answer's
  std::string sha256;          // digest: what arrived, lower-case hex
  std::filesystem::path file;  // write, close: the part file
};

// Bytes written so far and the size the answer announced, when it announced one.
using DownloadProgress = std::function<void(std::int64_t done, std::optional<std::int64_t> announced)>;

struct DownloadOptions {
  const HttpClient* client = nullptr;  // nullptr: defaultClient()
  std::vector<Header> headers;
  // The part file is "<stem>-<random>.download" + kPartSuffix in `folder`, made anew (never
  // one that exists), so that two downloads never share one and the next start removes it
  // after a kill.
  std::filesystem::path folder;
  std::string stem;
  std::optional<std::filesystem::perms> mode;  // given to the part file when it is made
  std::string sha256;                          // hexadecimal of either case; empty: not checked
  std::int64_t maxBytes = 0;                   // exactly this many pass, one more fails
  DownloadProgress progress;                   // after each 256 KiB written (the last piece shorter)
};

// A downloaded file under its part name. Dropping it removes the file; keep() puts it in place.
class DownloadedFile {
 public:
  explicit DownloadedFile(std::filesystem::path part) : path_(std::move(part)) {}
  DownloadedFile(DownloadedFile&& other) noexcept;
  DownloadedFile& operator=(DownloadedFile&& other) noexcept;
  DownloadedFile(const DownloadedFile&) = delete;
  DownloadedFile& operator=(const DownloadedFile&) = delete;
  ~DownloadedFile();

  // The part file; empty once keep() moved it.
  const std::filesystem::path& path() const { return path_; }
  // Renames the file onto `target`, replacing a file there; nothing is removed afterwards.
  // Fails with "rename <part file>: <the system's words>", and the part file is still removed
  // when this is dropped.
  [[nodiscard]] Status keep(const std::filesystem::path& target);

 private:
  std::filesystem::path path_;
};

// GET `url` into a new part file with the checks of `opts`. Only status 200 is taken; the file
// is complete, closed and matches the digest when this returns it.
[[nodiscard]] Result<DownloadedFile> download(const Cancel& cancel, const std::string& url,
                                              const DownloadOptions& opts);

}  // namespace kelvane::net
