// "/api/" routes of the frame: the state, the page's settings and life signs, setup and updates.
#include "routes.h"

#include "core/log.h"
#include "core/messages.h"
#include "core/settings.h"
#include "service/update.h"
#include "setup/setup.h"
#include "state.h"
#include "window/window.h"

namespace kelvane::api {

// state, ping, settings and update/site are always registered. setup and update/start are
// registered only with their service.
std::span<const Routes::RouteEntry> Routes::settingsRoutes() {
  static const RouteEntry routes[] = {
      {"", "/api/state", &Routes::state},
      {"", "/api/ping", &Routes::ping},
      {"", "/api/settings", &Routes::settings},
      {"", "/api/setup", &Routes::setup, kMaxRequestBody, needs<&Services::setup>},
      {"", "/api/update/site", &Routes::updateSite},
      {"", "/api/update/start", &Routes::updateStart, kMaxRequestBody, needs<&Services::updater>},
  };
  return routes;
}

void Routes::setup(Request&, httplib::Response& res) {
  services_.setup->runSetup();
  writeJSON(res, nlohmann::ordered_json{{"ok", true}});
}

void Routes::ping(Request&, httplib::Response& res) {
  {
    StateLock lock(app_);
    // A ping records liveness and clears closedAt, undoing any close signal an earlier bye set.
    app_.lastPing = App::Clock::now();
    app_.closedAt.reset();
  }
  writeJSON(res, nlohmann::ordered_json{{"ok", true}});
}

void Routes::settings(Request& req, httplib::Response& res) {
  auto f = req.fields();
  Prefs p{.Theme = "", .Lang = ""};
  // Both fields must be present and pass Prefs::valid; otherwise the answer is 400 before anything
  // is saved.
  if (!f || !f->text("theme", p.Theme) || !f->text("lang", p.Lang) || !p.valid()) return plain(res, 400, "bad request");
  Status saved = app_.setPrefs(p);
  // A failed save is logged and reported as a not-saved message in a 200 reply.
  if (!saved) logLine("settings: " + saved.error().text());
  writeJSON(res, okReply(saved ? "" : datamsg::notSaved(saved.error())));
}

// The state is written as ready-made text, with the cache handed to stateText.
void Routes::state(Request&, httplib::Response& res) { writeJSONText(res, stateText(app_, services_, &stateCache_)); }

void Routes::updateStart(Request&, httplib::Response& res) {
  auto st = services_.updater->startUpdate();
  std::string error = st ? "" : friendly(st.error());
  writeJSON(res, nlohmann::ordered_json{{"ok", error.empty()}, {"error", error}});
}

void Routes::updateSite(Request&, httplib::Response& res) {
  const std::string link = settings::kSiteURL;
  // An empty site link opens nothing, but the reply still carries the link as it is.
  if (!link.empty()) window::openURL(link);
  writeJSON(res, nlohmann::ordered_json{{"ok", true}, {"link", link}});
}

}  // namespace kelvane::api
