/*
 * Parses dotted three-part release versions and compares them number by number, so a text that
 * does not parse is never reported as newer.
 */
#include "version_compare.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

namespace kelvane {

namespace {

std::optional<std::array<std::uint64_t, 3>> parseVersion(std::string_view v) {
  std::array<std::uint64_t, 3> out{};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    std::size_t end = v.find('.', start);
    if ((i < 2) != (end != std::string_view::npos)) return std::nullopt;  // exactly two dots
    std::string_view part = v.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty()) return std::nullopt;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), out[i]);
    if (ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
    start = end + 1;
  }
  return out;
}

}  // namespace

bool newerVersion(std::string_view candidate, std::string_view current) {
  auto a = parseVersion(candidate);
  auto b = parseVersion(current);
  if (!a || !b) return false;
  // Compared as numbers, not text: "1.10.0" against "1.9.9" is decided at the second part, 10 > 9.
  for (int i = 0; i < 3; ++i)
    if ((*a)[i] != (*b)[i]) return (*a)[i] > (*b)[i];
  return false;
}

}  // namespace kelvane
