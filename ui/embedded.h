// The page, logos, fonts and fallback icons, compiled into the program.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace kelvane::ui {

struct EmbeddedFile {
  std::string_view path;  // relative to ui/, e.g. "fonts/geist-latin.woff2"
  std::string_view data;
};

std::span<const EmbeddedFile> embeddedFiles();

// The file at `path` (relative to ui/), or nothing.
inline std::optional<std::string_view> embedded(std::string_view path) {
  for (const auto& f : embeddedFiles())
    if (f.path == path) return f.data;
  return std::nullopt;
}

}  // namespace kelvane::ui
