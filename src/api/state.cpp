#include "state.h"

#include <map>

#include "accounts/accounts.h"
#include "device/watcher.h"
#include "ipatool/status.h"
#include "library/library.h"
#include "platform/platform.h"
#include "setup/setup.h"

namespace kelvane::api {

nlohmann::ordered_json stateDocument(App& app, const Services& services) {
  std::map<std::string, nlohmann::ordered_json> doc;  // sorted keys
  std::string platformName = platform::getEnv("KELVANE_TEST_PLATFORM");
  if (platformName.empty()) platformName = platform::name();
  nlohmann::ordered_json setup = nlohmann::ordered_json::object();
  bool toolReady = false;

  // Finding the tool may search the disk, and Apple's state may run sc.exe: both are asked
  // before taking the state lock.
  if (services.tool) {
    IpatoolStatus tool = ipatoolStatus(*services.tool);
    doc["ipatool"] = ipatoolStateJSON(tool);
    setup["ipatool"] = tool.ready;
    toolReady = tool.ready;
  }
  if (services.setup) {
    std::string apple = services.setup->appleState();
    setup["apple"] = apple;
    setup["ok"] = toolReady && setup::appleStateReady(apple);
  }
  // The signed-in account's e-mail (empty when nobody is signed in) picks the "downloaded" files.
  std::string accountEmail;
  setup["platform"] = platformName;

  {
    std::lock_guard lock(app.mu);
    doc["version"] = KELVANE_VERSION;
    doc["setup"] = std::move(setup);
    nlohmann::ordered_json login{{"phase", app.login.Phase}};
    if (!app.login.Message.empty()) login["message"] = app.login.Message;
    doc["login"] = std::move(login);
    doc["logins"] = app.logins;
    doc["dir"] = platform::utf8(app.outDir);
    auto jobs = nlohmann::ordered_json::array();
    for (const auto& j : app.jobs) jobs.push_back(jobJSON(*j));
    doc["jobs"] = std::move(jobs);
    if (services.watcher) services.watcher->addStateKeys(doc);
    if (services.accounts) accountEmail = services.accounts->addStateKeys(doc, toolReady);
  }

  if (services.library) {
    auto files = services.library->listFiles();
    auto list = nlohmann::ordered_json::array();
    for (const auto& f : files) list.push_back(library::fileJSON(f));
    doc["files"] = files.empty() ? nlohmann::ordered_json() : std::move(list);
    doc["downloaded"] = library::downloadedIDs(files, accountEmail);
  }

  if (auto disk = platform::diskSpace(app.libDir))
    doc["disk"] = nlohmann::ordered_json{{"free", disk->free}, {"total", disk->total}};

  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (auto& [k, v] : doc) out[k] = std::move(v);
  return out;
}

}  // namespace kelvane::api
