// "/api/" routes of the accounts and the store: sign-in, profiles, purchases, versions and downloads.
#include "routes.h"

#include <algorithm>
#include "accounts/accounts.h"
#include "catalog/catalog.h"
#include "core/messages.h"
#include "device/watcher.h"
#include "library/download.h"

namespace kelvane::api {
namespace {

// Keys appear in the reply in the order written here, because ordered_json keeps insertion order.
// "icon" is added only when an icon was attached, so an app without artwork has no "icon" key at
// all.
nlohmann::ordered_json ownedAppJSON(const ipatool::OwnedApp& a) {
  nlohmann::ordered_json o{
      {"id", a.ID}, {"bundleID", a.BundleID}, {"name", a.Name}, {"version", a.Version}, {"purchaseDate", a.Date}};
  if (!a.Icon.empty()) o["icon"] = a.Icon;
  return o;
}

// An external version id is a decimal number.
bool versionIDShape(const std::string& v) {
  // Accepts at most 20 characters, each '0' to '9'. For example, "123" passes, while "12a", "-1"
  // and a 21-digit string fail. An empty string also passes, because all_of over no characters is
  // true.
  return v.size() <= 20 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Every route here is left out unless accounts is present. download also needs downloads, so both
// handlers can use those services without a null check. Each route takes GET or POST and has the
// default body limit.
std::span<const Routes::RouteEntry> Routes::accountRoutes() {
  static const RouteEntry routes[] = {
      {"", "/api/login", &Routes::login, kMaxRequestBody, needs<&Services::accounts>},
      {"", "/api/login/cancel", &Routes::loginCancel, kMaxRequestBody, needs<&Services::accounts>},
      {"", "/api/profile/switch", &Routes::profileSwitch, kMaxRequestBody, needs<&Services::accounts>},
      {"", "/api/profile/rename", &Routes::profileRename, kMaxRequestBody, needs<&Services::accounts>},
      {"", "/api/profile/delete", &Routes::profileDelete, kMaxRequestBody, needs<&Services::accounts>},
      {"", "/api/purchases", &Routes::purchases, kMaxRequestBody, needs<&Services::accounts>},
      {"", "/api/download", &Routes::download, kMaxRequestBody, needs<&Services::accounts, &Services::downloads>},
      {"", "/api/versions", &Routes::versions, kMaxRequestBody, needs<&Services::accounts>},
  };
  return routes;
}

// profileOp reads a label for all three operations, but only rename passes it on; switch and
// delete ignore it.
void Routes::profileSwitch(Request& req, httplib::Response& res) {
  profileOp(req, res, [&](const std::string& id, const std::string&) { return services_.accounts->switchProfile(id); });
}

void Routes::profileRename(Request& req, httplib::Response& res) {
  profileOp(req, res, [&](const std::string& id, const std::string& label) {
    return services_.accounts->renameProfile(id, label);
  });
}

void Routes::profileDelete(Request& req, httplib::Response& res) {
  profileOp(req, res, [&](const std::string& id, const std::string&) { return services_.accounts->deleteProfile(id); });
}

// All three fields must arrive as text, code included; a missing one is a 400. Once the fields are
// read, the outcome of startLogin goes back in a 200 reply as its friendly message.
void Routes::login(Request& req, httplib::Response& res) {
  auto f = req.fields();
  std::string email, password, code;
  if (!f || !f->text("email", email) || !f->text("password", password) || !f->text("code", code))
    return plain(res, 400, "bad request");
  writeJSON(res,
            okReply(friendly(services_.accounts->startLogin(std::move(email), std::move(password), std::move(code)))));
}

// Answers success every time, whatever state cancelLogin found.
void Routes::loginCancel(Request&, httplib::Response& res) {
  services_.accounts->cancelLogin();
  writeJSON(res, okReply(""));
}

// Both id and label are required even for switch and delete. Without either, the answer is 400 and
// op never runs.
void Routes::profileOp(Request& req, httplib::Response& res,
                       const std::function<Status(const std::string&, const std::string&)>& op) {
  auto f = req.fields();
  std::string id, label;
  if (!f || !f->text("id", id) || !f->text("label", label)) return plain(res, 400, "bad request");
  writeJSON(res, okReply(friendly(op(id, label))));
}

void Routes::purchases(Request& req, httplib::Response& res) {
  // Undecodable or missing values read as zero.
  std::string profile;
  std::int64_t page = 0, limit = 0;
  if (auto f = req.fields()) {
    (void)f->text("profile", profile);
    (void)f->integer("page", page);
    (void)f->integer("limit", limit);
  }
  // A page of 0 or below becomes 1. A limit outside 1..100 becomes 100: limit 0 or 500 gives 100,
  // while 25 stays 25.
  if (page < 1) page = 1;
  if (limit < 1 || limit > 100) limit = 100;
  // The same Cancel from the request is given to both the purchase query and the icon attachment.
  const Cancel& pageGone = req.untilClientLeaves();
  // The page is capped at INT32_MAX before the narrowing cast. The limit needs no cap, since it is
  // already within 1..100.
  auto list = services_.accounts->purchases(profile, static_cast<int>(std::min<std::int64_t>(page, INT32_MAX)),
                                            static_cast<int>(limit), pageGone);
  // A failed query is still a 200 reply carrying the friendly message, not an HTTP error.
  if (!list) return writeJSON(res, okReply(friendly(list.error())));
  // Icons are attached only when the catalog service exists.
  if (services_.catalog) catalog::attachIconsTo(pageGone, list->apps);
  auto apps = nlohmann::ordered_json::array();
  for (const auto& a : list->apps) apps.push_back(ownedAppJSON(a));
  // The reply echoes the normalized page, so a request for page 0 reports page 1.
  writeJSON(res,
            nlohmann::ordered_json{{"ok", true}, {"apps", std::move(apps)}, {"total", list->total}, {"page", page}});
}

// Without a watcher there is no phone, so the result is empty. The device is read under the state
// lock, and the IOS string is returned by value.
std::string Routes::readyPhoneIOS() {
  if (!services_.watcher) return "";
  StateLock lock(app_);
  const auto& d = services_.watcher->device();
  return d.usable() ? d.IOS : "";
}

// A missing id, name or install, or an id below 1, gets the numeric-id message instead of a 400.
// version and fit are checked afterwards and give a plain 400.
void Routes::download(Request& req, httplib::Response& res) {
  auto f = req.fields();
  std::int64_t id = 0;
  std::string name;
  bool install = false;
  library::DownloadChoice choice;
  if (!f || !f->integer("id", id) || !f->text("name", name) || !f->boolean("install", install) || id < 1)
    return writeJSON(res, okReply(jobmsg::kNeedNumericId));
  if (!f->text("version", choice.version) || !f->boolean("fit", choice.fit) || !versionIDShape(choice.version))
    return plain(res, 400, "bad request");
  auto profile = services_.accounts->signedInProfile();
  if (!profile) return writeJSON(res, okReply(accountmsg::kSignInFirst));
  if (choice.fit) {
    // The search needs the phone's iOS to measure versions against.
    choice.version.clear();
    choice.phoneIOS = readyPhoneIOS();
    if (choice.phoneIOS.empty()) return writeJSON(res, okReply(jobmsg::kConnectPhoneToFit));
  }
  // The job is given the signed-in profile's ID and e-mail.
  writeJSON(
      res,
      okReply(friendly(services_.downloads->startDownload(id, name, install, {profile->ID, profile->Email}, choice))));
}

void Routes::versions(Request& req, httplib::Response& res) {
  auto f = req.fields();
  std::int64_t id = 0, page = 0;
  if (!f || !f->integer("id", id) || !f->integer("page", page) || id < 1)
    return writeJSON(res, okReply(jobmsg::kNeedNumericId));
  // The page is clamped to 0..100000, so -5 becomes 0 and 250000 becomes 100000, and the int cast
  // cannot overflow. Here 0 is kept, while purchases raises it to 1.
  page = std::clamp<std::int64_t>(page, 0, 100000);
  auto profile = services_.accounts->signedInProfile();
  if (!profile) return writeJSON(res, okReply(accountmsg::kSignInFirst));
  auto list = services_.accounts->versions(profile->ID, id, static_cast<int>(page), req.untilClientLeaves());
  if (!list) return writeJSON(res, okReply(friendly(list.error())));
  auto items = nlohmann::ordered_json::array();
  for (const auto& v : list->versions)
    items.push_back(nlohmann::ordered_json{{"id", v.ID}, {"version", v.Version}, {"date", v.Date}});
  // The reply carries the page the accounts service reports, which may differ from the requested
  // one.
  writeJSON(res, nlohmann::ordered_json{
                     {"ok", true}, {"versions", std::move(items)}, {"total", list->total}, {"page", list->page}});
}

}  // namespace kelvane::api
