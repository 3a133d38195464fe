/*
 * Finds the first digits.digits.digits run in text. For example, "ipatool 2.6.0" gives "2.6.0",
 * and text without such a run gives empty.
 */
#include "ipatool/version.h"

#include <regex>

namespace kelvane::ipatool {

std::string versionIn(std::string_view text) {
  static const std::regex pattern(R"(\d+\.\d+\.\d+)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(text.begin(), text.end(), m, pattern)) return "";
  return m.str();
}

}  // namespace kelvane::ipatool
