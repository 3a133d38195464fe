// A byte stream to the usbmuxd daemon or, once a tunnel is open, to a port on the phone.
// Every blocking call takes a Cancel whose deadline bounds it; a call that runs past it fails
// with the token's error (timed out or cancelled) and leaves the stream unusable.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/cancel.h"
#include "core/error.h"

namespace kelvane::device {

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads between 1 and n bytes; 0 means the peer closed the stream.
  [[nodiscard]] virtual Result<std::size_t> readSome(char* buf, std::size_t n, const Cancel& c) = 0;
  [[nodiscard]] virtual Status writeAll(std::string_view bytes, const Cancel& c) = 0;
  // Idempotent; the destructor closes too.
  virtual void close() = 0;
};

using StreamPtr = std::unique_ptr<Stream>;

// Exactly n bytes, or "EOF" when the stream ends before the first byte and "unexpected EOF"
// when it ends in the middle.
[[nodiscard]] Status readExact(Stream& s, char* buf, std::size_t n, const Cancel& c);

// Reads a message body of `n` bytes whose length came from the peer: the buffer grows with
// the bytes that actually arrive, so a lying length costs no memory up front.
[[nodiscard]] Result<std::string> readBody(Stream& s, std::size_t n, const Cancel& c);

}  // namespace kelvane::device
