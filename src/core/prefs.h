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

// settings.json as it is, the one place that parses it: a member that is missing or null stays
// empty; one of another type is left empty too and makes the file not well-formed, as does a
// file that cannot be read or holds no JSON object.
struct StoredPrefs {
  Prefs prefs{.Theme = "", .Lang = ""};
  bool wellFormed = false;
};
StoredPrefs readStoredPrefs(const std::filesystem::path& file);

// The stored preferences, or the defaults when the file is missing, unreadable, malformed or
// holds a value that is not allowed.
Prefs readPrefs(const std::filesystem::path& file);
// {"theme":…,"lang":…}, compact, theme first.
std::string encodePrefs(const Prefs& p);

}  // namespace kelvane
