#include "stream.h"

#include <algorithm>

namespace kelvane::device {

Status readExact(Stream& s, char* buf, std::size_t n, const Cancel& c) {
  std::size_t got = 0;
  while (got < n) {
    auto r = s.readSome(buf + got, n - got, c);
    if (!r) return fail(r.error());
    // The peer closed the connection: the link to the phone (or its daemon) is gone.
    if (*r == 0) return fail(Error::ofKind(errors::deviceLink, got == 0 ? "EOF" : "unexpected EOF"));
    got += *r;
  }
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
    if (auto st = readExact(s, out.data() + at, out.size() - at, c); !st) {
      // The header promised these bytes; running out is a broken message, not a clean end.
      if (st.error().text() == "EOF") return fail(Error::ofKind(errors::deviceLink, "unexpected EOF"));
      return fail(st.error());
    }
  }
  return out;
}

}  // namespace kelvane::device
