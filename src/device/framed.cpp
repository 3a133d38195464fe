/*
 * Writes and reads length-prefixed property list messages; one deadline covers both the prefix and
 * the body of a read.
 */
#include "framed.h"

namespace kelvane::device {

Status sendFramedPlist(Stream& s, const plist::Dict& message, const Cancel& c) {
  auto body = plist::encodePlist(plist::Value(message));
  if (!body) return fail(body.error());
  auto n = static_cast<std::uint32_t>(body->size());
  // Big-endian: a 300-byte body gets the prefix 00 00 01 2C.
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  out += *body;
  return s.writeAll(out, c.withTimeout(std::chrono::seconds(30)));
}

Result<plist::Dict> readFramedPlist(Stream& s, std::chrono::milliseconds timeout, const Cancel& c) {
  Cancel limit = c.withTimeout(timeout);
  unsigned char head[4];
  if (auto st = readExact(s, reinterpret_cast<char*>(head), 4, limit); !st) return fail(st.error());
  std::uint32_t n =
      (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) | (std::uint32_t{head[2]} << 8) | head[3];
  // Checked before reading the body, so no body is read for an empty or oversized frame.
  if (n < 1 || n > kMaxFrame) return fail("bad plist frame length " + std::to_string(n));
  auto body = readBody(s, n, limit);
  if (!body) return fail(body.error());
  return plist::decodePlistDict(*body);
}

}  // namespace kelvane::device
