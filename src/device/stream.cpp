#include "stream.h"

#include <algorithm>

namespace kelvane::device {

namespace {

// What one read of exactly n bytes came to: all of them, or a stream that ended before the
// first one (a clean end between messages), or a failure.
enum class Filled { all, endedBeforeFirst };

Result<Filled> fill(Stream& s, char* buf, std::size_t n, const Cancel& c) {
  std::size_t got = 0;
  while (got < n) {
    auto r = s.readSome(buf + got, n - got, c);
    if (!r) return fail(r.error());
    if (*r == 0) {
      if (got == 0) return Filled::endedBeforeFirst;
      // The peer closed the connection in the middle: the link to the phone (or its daemon)
      // is gone.
      return fail(Error::ofKind(errors::deviceLink, "unexpected EOF"));
    }
    got += *r;
  }
  return Filled::all;
}

}  // namespace

Status readExact(Stream& s, char* buf, std::size_t n, const Cancel& c) {
  auto filled = fill(s, buf, n, c);
  if (!filled) return fail(filled.error());
  // The peer closed the connection: the link to the phone (or its daemon) is gone.
  if (*filled == Filled::endedBeforeFirst) return fail(Error::ofKind(errors::deviceLink, "EOF"));
  return {};
}

Result<std::string> readBody(Stream& s, std::size_t n, const Cancel& c) {
  // The buffer grows with what has arrived (4 KiB first, then doubling), so a header that
  // promises megabytes costs memory only once they come.
  constexpr std::size_t kFirst = 4 << 10;
  constexpr std::size_t kMaxStep = 1 << 20;
  std::string out;
  while (out.size() < n) {
    std::size_t at = out.size();
    out.resize(at + std::min(std::clamp(at, kFirst, kMaxStep), n - at));
    auto filled = fill(s, out.data() + at, out.size() - at, c);
    if (!filled) return fail(filled.error());
    // The header promised these bytes; running out is a broken message, not a clean end.
    if (*filled == Filled::endedBeforeFirst) return fail(Error::ofKind(errors::deviceLink, "unexpected EOF"));
  }
  return out;
}

}  // namespace kelvane::device
