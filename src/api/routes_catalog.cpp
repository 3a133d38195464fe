// "/api/" routes of the catalog: the store's current versions.
#include "routes.h"

#include <charconv>
#include "catalog/catalog.h"

namespace kelvane::api {

// Registered only when the catalog service is present.
std::span<const Routes::RouteEntry> Routes::catalogRoutes() {
  static const RouteEntry routes[] = {
      {"", "/api/lookup", &Routes::lookup, kMaxRequestBody, needs<&Services::catalog>},
  };
  return routes;
}

void Routes::lookup(Request& req, httplib::Response& res) {
  auto f = req.fields();
  std::vector<std::string> texts;
  // More ids than kMaxStoreLookup is a 400 rather than a cut-short lookup.
  if (!f || !f->texts("ids", texts) || texts.size() > catalog::kMaxStoreLookup) return plain(res, 400, "bad request");
  std::vector<std::int64_t> ids;
  for (const auto& t : texts) {
    std::int64_t id = 0;
    // Each id must be only decimal digits with a value of at least 1. "42" passes; "42x", "", "+1"
    // and "0" fail. One bad id refuses the whole request.
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), id);
    if (ec != std::errc() || end != t.data() + t.size() || id < 1) return plain(res, 400, "bad request");
    ids.push_back(id);
  }
  auto apps = nlohmann::ordered_json::object();
  // Keys are the ids as decimal text. An app with neither version nor minIos gets a null entry.
  for (const auto& [id, v] : catalog::storeVersions(req.untilClientLeaves(), ids)) {
    nlohmann::ordered_json o;
    if (!v.Version.empty()) o["version"] = v.Version;
    if (!v.MinIOS.empty()) o["minIos"] = v.MinIOS;
    apps[std::to_string(id)] = std::move(o);
  }
  writeJSON(res, nlohmann::ordered_json{{"ok", true}, {"apps", std::move(apps)}});
}

}  // namespace kelvane::api
