// The user's colour theme and interface language, kept in settings.json.
#pragma once

#include <filesystem>
#include <string>

namespace kelvane {

struct Prefs {
  std::string Theme = "system";  // "system", "light" or "dark"
  std::string Lang;              // "", "ru" or "en"; empty follows the browser

  bool valid() const;
  bool operator==(const Prefs&) const = default;
};

// The stored preferences, or the defaults when the file is missing, unreadable, malformed or
// holds a value that is not allowed.
Prefs readPrefs(const std::filesystem::path& file);
// {"theme":…,"lang":…}, compact, theme first.
std::string encodePrefs(const Prefs& p);

}  // namespace kelvane
