// Keeping a child's output up to a limit; the rest is read and dropped (both systems).
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

namespace kelvane::platform {

inline void appendLimited(std::string& to, bool& truncated, std::size_t limit, const char* data, std::size_t n) {
  std::size_t room = limit > to.size() ? limit - to.size() : 0;
  if (n > room) truncated = true;
  to.append(data, std::min(n, room));
}

}  // namespace kelvane::platform
