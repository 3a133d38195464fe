#include "state.h"

#include <map>

#include "platform/platform.h"

namespace kelvane::api {

nlohmann::ordered_json stateDocument(App& app) {
  std::map<std::string, nlohmann::ordered_json> doc;  // sorted keys
  std::string platformName = platform::getEnv("KELVANE_TEST_PLATFORM");
  if (platformName.empty()) platformName = platform::name();

  {
    std::lock_guard lock(app.mu);
    doc["version"] = KELVANE_VERSION;
    doc["setup"] = nlohmann::ordered_json{{"platform", platformName}};
    nlohmann::ordered_json login{{"phase", app.login.Phase}};
    if (!app.login.Message.empty()) login["message"] = app.login.Message;
    doc["login"] = std::move(login);
    doc["logins"] = app.logins;
    doc["dir"] = app.outDir.string();
    auto jobs = nlohmann::ordered_json::array();
    for (const auto& j : app.jobs) jobs.push_back(jobJSON(*j));
    doc["jobs"] = std::move(jobs);
  }

  if (auto disk = platform::diskSpace(app.libDir))
    doc["disk"] = nlohmann::ordered_json{{"free", disk->free}, {"total", disk->total}};

  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (auto& [k, v] : doc) out[k] = std::move(v);
  return out;
}

}  // namespace kelvane::api
