#include "prefs.h"

#include <nlohmann/json.hpp>

#include "files.h"

namespace kelvane {

bool Prefs::valid() const {
  bool theme = Theme == "system" || Theme == "light" || Theme == "dark";
  bool lang = Lang.empty() || Lang == "ru" || Lang == "en";
  return theme && lang;
}

Prefs readPrefs(const std::filesystem::path& file) {
  auto data = readFileLimited(file, 1 << 16);
  if (!data) return {};
  auto j = nlohmann::json::parse(*data, nullptr, false);
  if (!j.is_object()) return {};
  Prefs p{.Theme = "", .Lang = ""};
  for (auto [key, member] : {std::pair{"theme", &p.Theme}, std::pair{"lang", &p.Lang}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return {};
    *member = it->get<std::string>();
  }
  return p.valid() ? p : Prefs{};
}

std::string encodePrefs(const Prefs& p) {
  nlohmann::ordered_json j;
  j["theme"] = p.Theme;
  j["lang"] = p.Lang;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kelvane
