/*
 * Reads and writes settings.json. readStoredPrefs reads at most 64 KiB and parses it without
 * exceptions, keeping only string values of "theme" and "lang". readPrefs accepts that result only
 * if it is well-formed and valid. encodePrefs writes the compact form.
 */
#include "prefs.h"

#include <nlohmann/json.hpp>

#include "files.h"

namespace kelvane {

bool Prefs::valid() const {
  // Both checks are exact, case-sensitive matches: "Dark" or "EN" is not valid.
  bool theme = Theme == "system" || Theme == "light" || Theme == "dark";
  bool lang = Lang.empty() || Lang == "ru" || Lang == "en";
  return theme && lang;
}

StoredPrefs readStoredPrefs(const std::filesystem::path& file) {
  StoredPrefs out;
  // 1 << 16 = 65536 bytes; a read that fails, or a file over that limit, yields no data.
  auto data = readFileLimited(file, 1 << 16);
  if (!data) return out;
  // With exceptions off, a parse error gives a discarded value, so the object check below also
  // rejects bad JSON.
  auto j = nlohmann::json::parse(*data, nullptr, false);
  if (!j.is_object()) return out;
  out.wellFormed = true;
  // Each pair maps a JSON key to the Prefs member it fills.
  for (auto [key, member] : {std::pair{"theme", &out.prefs.Theme}, std::pair{"lang", &out.prefs.Lang}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (it->is_string())
      *member = it->get<std::string>();
    else
      out.wellFormed = false;
  }
  return out;
}

Prefs readPrefs(const std::filesystem::path& file) {
  StoredPrefs stored = readStoredPrefs(file);
  // All or nothing: a valid theme next to an unknown lang still gives the full defaults.
  return stored.wellFormed && stored.prefs.valid() ? stored.prefs : Prefs{};
}

std::string encodePrefs(const Prefs& p) {
  nlohmann::ordered_json j;
  j["theme"] = p.Theme;
  j["lang"] = p.Lang;
  // Invalid UTF-8 in a value is written as U+FFFD instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kelvane
