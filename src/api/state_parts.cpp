/*
 * Turns subsystem snapshots into the JSON pieces of the page's state document. Each builder fills
 * an ordered_json, so the order of its insertions is the order in which the page receives the
 * fields. Optional facts are mostly written only when they are non-empty, positive or true, so a
 * missing key stands for an empty value. addDeviceKeys and addAccountKeys write their keys
 * straight into the sorted StateDoc, while the other functions return a value that the caller
 * places under its key.
 */
#include "state_parts.h"

#include <chrono>

#include "core/messages.h"

namespace kelvane::api {

nlohmann::ordered_json jobJSON(const Job& j) {
  nlohmann::ordered_json o;
  o["id"] = j.ID;
  o["kind"] = jobKindName(j.Kind);
  o["title"] = j.Title;
  o["stage"] = jobStageName(j.Stage);
  o["pct"] = j.Pct;
  o["bytes"] = j.Bytes;
  // Total and Speed are sent only when positive, so a job whose size is not known yet carries
  // "bytes" without "total".
  if (j.Total > 0) o["total"] = j.Total;
  if (j.Speed > 0) o["speed"] = j.Speed;
  o["done"] = j.Done;
  if (!j.Error.empty()) o["error"] = j.Error;
  if (!j.File.empty()) o["file"] = j.File;
  if (!j.Account.empty()) o["account"] = j.Account;
  if (!j.Note.empty()) o["note"] = j.Note;
  if (j.AppID > 0) o["appId"] = j.AppID;
  if (!j.MinIOS.empty()) o["minIos"] = j.MinIOS;
  if (!j.Step.empty()) o["step"] = j.Step;
  // "started" is always sent, unlike the optional fields around it.
  o["started"] = j.Started;
  if (j.Canceled) o["canceled"] = true;
  return o;
}

nlohmann::ordered_json deviceInfoJSON(const device::DeviceInfo& d) {
  nlohmann::ordered_json j{{"connected", d.Connected}};
  // Empty strings are skipped, so a snapshot with every text field empty yields just {"connected":
  // ...}.
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  put("udid", d.UDID);
  put("name", d.Name);
  put("ios", d.IOS);
  put("model", d.Model);
  put("problem", d.Problem);
  put("detail", d.Detail);
  return j;
}

void addDeviceKeys(StateDoc& doc, const device::DeviceSnapshot& s) {
  doc["device"] = deviceInfoJSON(s.device);
  doc["deviceSession"] = s.session;
  // A snapshot without an installed list gives null, while a list with no apps gives {}, so the
  // two cases stay apart.
  if (s.installed) {
    nlohmann::ordered_json apps = nlohmann::ordered_json::object();
    for (const auto& [bundle, version] : *s.installed) apps[bundle] = version;
    doc["installed"] = std::move(apps);
  } else {
    doc["installed"] = nullptr;
  }
}

void addAccountKeys(StateDoc& doc, const accounts::AccountsSnapshot& s, bool toolReady, App::Clock::time_point now) {
  nlohmann::ordered_json info;  // null while nobody is signed in
  if (s.account)
    info = nlohmann::ordered_json{{"name", maskName(s.account->Name)}, {"email", maskEmail(s.account->Email)}};
  // An account with no profile makes "info" null, while "loggedIn" still reports false.
  doc["account"] = nlohmann::ordered_json{
      {"known", s.accountKnown || !toolReady}, {"loggedIn", s.account.has_value()}, {"info", std::move(info)}};
  // The elapsed time is measured from askingSince to the caller's `now`: with askingSince 6 s
  // earlier the "wait" key appears, and at 4 s or with no askingSince it does not.
  if (!s.accountKnown && toolReady && s.askingSince && now - *s.askingSince >= std::chrono::seconds(5))
    doc["account"]["wait"] = accountmsg::kSignInCheckSlow;
  auto list = nlohmann::ordered_json::array();
  for (const auto& p : s.profiles) {
    nlohmann::ordered_json o;
    o["id"] = p.ID;
    if (!p.Label.empty()) o["label"] = p.Label;
    o["name"] = maskName(p.Name);
    o["email"] = maskEmail(p.Email);
    // Only profiles whose id is in the expired set get the flag, so the others omit the key.
    if (s.expired.contains(p.ID)) o["signInExpired"] = true;
    list.push_back(std::move(o));
  }
  doc["profiles"] = nlohmann::ordered_json{{"active", s.activeID}, {"list", std::move(list)}};
}

nlohmann::ordered_json ipatoolJSON(const ipatool::IpatoolStatus& s) {
  return nlohmann::ordered_json{{"path", s.path}, {"ready", s.ready}, {"version", s.version}, {"avoided", s.avoided}};
}

nlohmann::ordered_json catalogAppJSON(const catalog::CatalogApp& app) {
  nlohmann::ordered_json o{{"id", app.ID}, {"name", app.Name}};
  if (!app.Bundle.empty()) o["bundle"] = app.Bundle;
  if (!app.Icon.empty()) o["icon"] = app.Icon;
  if (app.Removed) o["removed"] = true;
  if (!app.Category.empty()) o["category"] = app.Category;
  if (!app.IconSHA.empty()) o["iconSha"] = app.IconSHA;
  return o;
}

nlohmann::ordered_json catalogJSON(const catalog::CatalogState& s) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& a : s.list) list.push_back(catalogAppJSON(a));
  auto owned = nlohmann::ordered_json::object();
  // JSON object keys must be strings, so each numeric app id becomes its decimal text, for example
  // 42 becomes "42".
  for (const auto& [id, yes] : s.owned) owned[std::to_string(id)] = yes;
  return {{"list", std::move(list)}, {"owned", std::move(owned)}, {"left", s.left}, {"phoneLeft", s.phoneLeft}};
}

nlohmann::ordered_json libraryFileJSON(const library::FileEntry& f) {
  nlohmann::ordered_json o;
  o["name"] = f.name;
  o["path"] = f.path;
  o["size"] = f.size;
  o["modified"] = f.modified;
  if (!f.appleID.empty()) o["appleId"] = f.appleID;
  if (!f.bundle.empty()) o["bundle"] = f.bundle;
  if (!f.version.empty()) o["version"] = f.version;
  if (!f.minIOS.empty()) o["minIos"] = f.minIOS;
  if (!f.title.empty()) o["title"] = f.title;
  if (f.library) o["library"] = true;
  if (!f.damaged.empty()) o["damaged"] = f.damaged;
  return o;
}

nlohmann::ordered_json importJSON(const library::ImportResult& r) {
  nlohmann::ordered_json o{{"added", r.Added}, {"known", r.Known}, {"damaged", r.Damaged}};
  o["names"] = r.Names.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.Names);
  return o;
}

}  // namespace kelvane::api
