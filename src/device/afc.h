// A minimal AFC client ("com.apple.afc"): make a directory, remove a path, and stream a whole
// file onto the phone's media area in 512 KiB chunks with progress.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/cancel.h"
#include "core/error.h"
#include "stream.h"

namespace kelvane::device {

inline constexpr std::size_t kAfcChunk = 524288;
inline constexpr std::uint64_t kAfcMaxPacket = 67108864;

// A status code the phone returned; its text is "afc error <code>".
struct AfcError {
  std::uint64_t code = 0;
};
Error afcError(std::uint64_t code);

// Where an upload reads from: fills `buf` and returns the count; `eof` is set at the end of
// the input (possibly together with the last bytes).
using UploadSource = std::function<Result<std::size_t>(char* buf, std::size_t n, bool& eof)>;
// (bytes written so far, total size)
using UploadProgress = std::function<void(std::uint64_t, std::uint64_t)>;

class AfcClient {
 public:
  // The caller owns the connection and closes it after any error.
  explicit AfcClient(Stream& conn) : conn_(conn) {}

  [[nodiscard]] Status mkdir(std::string_view path, const Cancel& c);
  [[nodiscard]] Status remove(std::string_view path, const Cancel& c);
  [[nodiscard]] Status upload(const UploadSource& source, std::uint64_t total, std::string_view path,
                              const UploadProgress& progress, const Cancel& c);

  struct Packet {
    std::uint64_t op = 0;
    std::string payload;  // header payload and data together
  };
  [[nodiscard]] Status send(std::uint64_t op, std::string_view header, std::string_view data, const Cancel& c);
  [[nodiscard]] Result<Packet> recv(const Cancel& c);
  [[nodiscard]] Status expectStatus(const Cancel& c);

 private:
  Stream& conn_;
  std::uint64_t packetNumber_ = 0;
  std::string buffer_;  // one upload chunk, reused
  std::string packet_;  // the packet being sent, reused
};

}  // namespace kelvane::device
