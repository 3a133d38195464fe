#include "state.h"

#include <map>
#include <optional>

#include "json.h"
#include "state_parts.h"

#include "accounts/accounts.h"
#include "catalog/catalog.h"
#include "device/watcher.h"
#include "ipatool/status.h"
#include "kelvane_version.h"
#include "library/library.h"
#include "platform/platform.h"
#include "setup/setup.h"
#include "service/update.h"
#include "update_state.h"

namespace kelvane::api {

namespace {

// Compact JSON text of one value, without the reply's closing line break.
std::string valueText(const nlohmann::ordered_json& value) {
  std::string text = jsonText(value);
  text.pop_back();
  return text;
}

}  // namespace

std::shared_ptr<const StateCache::LibraryText> StateCache::libraryText(
    const std::shared_ptr<const std::vector<library::FileEntry>>& files, const std::string& email,
    const std::function<LibraryText()>& make) {
  MutexLock lock(mu_);
  // Held weakly: a listing that is gone compares unequal even if a new one took its address.
  if (!text_ || files_.lock() != files || email_ != email) {
    text_ = std::make_shared<const LibraryText>(make());
    files_ = files;
    email_ = email;
  }
  return text_;
}

std::string stateText(App& app, const Services& services, StateCache* cache) {
  StateDoc doc;
  std::string platformName = platform::getEnv("KELVANE_TEST_PLATFORM");
  if (platformName.empty()) platformName = platform::name();
  nlohmann::ordered_json setup = nlohmann::ordered_json::object();
  bool toolReady = false;

  // Finding the tool may search the disk, and Apple's state may run sc.exe: both are asked
  // before taking the state lock.
  if (services.tool) {
    ipatool::IpatoolStatus tool = ipatool::ipatoolStatus(*services.tool);
    doc["ipatool"] = ipatoolJSON(tool);
    setup["ipatool"] = tool.ready;
    // A copy on the avoid list works, but the components section offers the chosen release.
    toolReady = tool.ready && !tool.avoided;
  }
  if (services.setup) {
    setup::AppleState apple = services.setup->appleState();
    setup["apple"] = std::string(setup::appleStateText(apple));
    setup["ok"] = toolReady && setup::appleStateReady(apple);
  }
  // The signed-in account's e-mail (empty when nobody is signed in) picks the "downloaded" files.
  std::string accountEmail;
  setup["platform"] = platformName;

  // One look at everything under the state lock, so that the parts agree with each other; the
  // document is written from the copies once the lock is let go.
  LoginState login;
  std::int64_t logins = 0;
  std::vector<Job> jobs;
  std::optional<device::DeviceSnapshot> device;
  std::optional<accounts::AccountsSnapshot> accounts;
  std::optional<catalog::CatalogState> catalog;
  std::string problem;
  std::vector<std::string> notices;
  {
    StateLock lock(app);
    login = app.login;
    logins = app.logins;
    jobs = app.jobsSnapshotLocked();
    if (services.watcher) device = services.watcher->snapshot();
    if (services.accounts) accounts = services.accounts->snapshotLocked();
    if (services.catalog) catalog = services.catalog->snapshotLocked();
    problem = app.problem;
    // A notice is told once: the reply that carries it takes it.
    notices = std::move(app.notices);
    app.notices.clear();
  }
  const auto now = App::Clock::now();

  doc["version"] = KELVANE_VERSION;
  doc["setup"] = std::move(setup);
  nlohmann::ordered_json loginJSON{{"phase", loginPhaseName(login.Phase)}};
  if (!login.Message.empty()) loginJSON["message"] = login.Message;
  doc["login"] = std::move(loginJSON);
  doc["logins"] = logins;
  doc["dir"] = platform::utf8(app.outDir);
  auto jobList = nlohmann::ordered_json::array();
  for (const auto& j : jobs) jobList.push_back(jobJSON(j));
  doc["jobs"] = std::move(jobList);
  if (device) addDeviceKeys(doc, *device);
  if (accounts) {
    addAccountKeys(doc, *accounts, toolReady, now);
    if (accounts->account) accountEmail = accounts->account->Email;
  }
  if (catalog) doc["catalog"] = catalogJSON(*catalog);
  if (!problem.empty()) doc["problem"] = problem;
  if (!notices.empty()) doc["notices"] = std::move(notices);

  std::shared_ptr<const StateCache::LibraryText> libraryText;
  if (services.library) {
    auto files = services.library->files();
    auto make = [&] {
      auto list = nlohmann::ordered_json::array();
      // The signed-in account's own library files carry their app id and "mine", so that an
      // app's row installs that file rather than downloading it again.
      const std::string key = accountEmail.empty() ? std::string() : library::accountKey(accountEmail);
      for (const auto& f : *files) {
        auto entry = libraryFileJSON(f);
        if (const auto parts = library::ownerParts(f.name);
            f.library && f.damaged.empty() && parts.id > 0 && !key.empty() && parts.owner == key) {
          entry["appId"] = parts.id;
          entry["mine"] = true;
        }
        list.push_back(std::move(entry));
      }
      return StateCache::LibraryText{files->empty() ? "null" : valueText(list),
                                     valueText(library::downloadedIDs(*files, accountEmail))};
    };
    StateCache own;
    libraryText = (cache ? *cache : own).libraryText(files, accountEmail, make);
  }

  // Takes mu itself.
  if (services.updater)
    if (auto u = services.updater->updateStatus()) doc["update"] = updateStateJSON(*u);

  if (auto disk = platform::diskSpace(app.libDir))
    doc["disk"] = nlohmann::ordered_json{{"free", disk->free}, {"total", disk->total}};

  // The object is written key by key so that the library's text goes in as it is.
  std::map<std::string, std::string> text;
  for (const auto& [key, value] : doc) text[key] = valueText(value);
  std::map<std::string, const std::string*> parts;
  for (const auto& [key, value] : text) parts[key] = &value;
  if (libraryText) {
    parts["files"] = &libraryText->files;
    parts["downloaded"] = &libraryText->downloaded;
  }
  std::size_t size = 3;
  for (const auto& [key, value] : parts) size += key.size() + value->size() + 4;
  std::string out;
  out.reserve(size);
  out += '{';
  for (const auto& [key, value] : parts) {
    if (out.size() > 1) out += ',';
    out += valueText(key);
    out += ':';
    out += *value;
  }
  out += "}\n";
  return out;
}

}  // namespace kelvane::api
