#include <algorithm>

#include "core/log.h"
#include "core/text.h"
#include "ipatool/session.h"
#include "platform/platform.h"

namespace kelvane::ipatool {

namespace {

// A value of the expected kind, else the member stays empty.
void readString(const nlohmann::json& obj, const char* key, std::string& out) {
  if (auto it = obj.find(key); it != obj.end() && it->is_string()) out = it->get<std::string>();
}

// 2.6 lists Mac apps among the purchases, with the platforms each runs on (#563); a record
// without the key comes from a release that listed only iOS apps.
bool runsOnPhone(const nlohmann::json& j) {
  auto it = j.find("platforms");
  if (it == j.end() || !it->is_array()) return true;
  for (const auto& p : *it) {
    if (!p.is_string()) continue;
    std::string name = lowerUnicode(p.get<std::string>());
    if (name == "iphone" || name == "ipad") return true;
  }
  return false;
}

OwnedApp readApp(const nlohmann::json& j) {
  OwnedApp a;
  if (!j.is_object()) return a;
  if (auto it = j.find("id"); it != j.end() && it->is_number_integer()) a.ID = it->get<std::int64_t>();
  readString(j, "bundleID", a.BundleID);
  readString(j, "name", a.Name);
  readString(j, "version", a.Version);
  readString(j, "purchaseDate", a.Date);
  return a;
}

}  // namespace

Result<Account> readLogin(const IpaRun& run) {
  if (run.err) return fail(*run.err);
  for (const auto& l : run.result.lines) {
    auto ok = l.fields.find("success");
    if (ok != l.fields.end() && ok->is_boolean() && ok->get<bool>() && !l.str("email").empty())
      return Account{l.str("name"), l.str("email")};
  }
  return fail("Apple не подтвердил вход");
}

Result<Account> readInfo(const IpaRun& run) {
  if (run.err) return fail(*run.err);
  IpaLine last = run.result.last();
  if (last.str("email").empty()) return fail(Error::ofKind(errors::sessionGone, "ipatool: not logged in"));
  return Account{last.str("name"), last.str("email")};
}

Result<PurchasePage> readPurchases(const IpaRun& run) {
  if (run.err) return fail(*run.err);
  for (const auto& l : run.result.lines) {
    auto apps = l.fields.find("apps");
    if (apps == l.fields.end()) continue;
    PurchasePage page;
    if (apps->is_array())
      for (const auto& a : *apps)
        if (a.is_object() && runsOnPhone(a)) page.apps.push_back(readApp(a));
    if (auto total = l.fields.find("totalCount"); total != l.fields.end() && total->is_number())
      page.total = static_cast<std::int64_t>(total->get<double>());
    return page;
  }
  // A listing that ended without its answer is not an empty account.
  return fail(Error::ofKind(errors::toolFailed, "ipatool: list-purchases printed no list"));
}

Result<std::vector<std::string>> readVersions(const IpaRun& run) {
  if (run.err) return fail(*run.err);
  for (const auto& l : run.result.lines) {
    auto ids = l.fields.find("externalVersionIdentifiers");
    if (ids == l.fields.end() || !ids->is_array()) continue;
    std::vector<std::string> out;
    // Strings in every release; numbers are read too, as the store itself sends them.
    for (const auto& v : *ids) {
      if (v.is_string() && !v.get<std::string>().empty()) out.push_back(v.get<std::string>());
      if (v.is_number_unsigned() || v.is_number_integer()) out.push_back(std::to_string(v.get<std::int64_t>()));
    }
    return out;
  }
  return fail(Error::ofKind(errors::toolFailed, "ipatool: list-versions printed no versions"));
}

Result<VersionMeta> readVersionMeta(const IpaRun& run, const std::string& versionID) {
  if (run.err) return fail(*run.err);
  for (const auto& l : run.result.lines) {
    if (l.fields.find("displayVersion") == l.fields.end() && l.fields.find("releaseDate") == l.fields.end()) continue;
    VersionMeta m{versionID, l.str("displayVersion"), l.str("releaseDate")};
    // zerolog writes times in RFC 3339 ("2016-07-14T07:00:00Z"); the day is what is shown. A
    // date of another shape is left out rather than shown half-read.
    const std::string& d = m.Date;
    bool day = d.size() >= 10 && d[4] == '-' && d[7] == '-' &&
               std::all_of(d.begin(), d.begin() + 10, [](char c) { return c == '-' || (c >= '0' && c <= '9'); });
    m.Date = day ? d.substr(0, 10) : "";
    return m;
  }
  return fail(Error::ofKind(errors::toolFailed, "ipatool: get-version-metadata printed no version"));
}

Result<std::string> readDownload(const IpaRun& run, const std::string& requested) {
  if (run.err) return fail(*run.err);
  // The file must be the one asked for: the program moves it into the library and removes it
  // when that fails, and a path of ipatool's choosing could be a file of the user's.
  for (const auto& l : run.result.lines) {
    std::string out = l.str("output");
    if (out.empty()) continue;
    if (platform::u8path(out).lexically_normal() != platform::u8path(requested).lexically_normal())
      return fail(Error::ofKind(errors::toolFailed, "ipatool: download wrote " + out + ", not " + requested));
    return requested;
  }
  return requested;
}

Result<Account> Session::login(const Cancel& cancel, const std::string& email, const std::string& password,
                               const std::string& code) const {
  std::vector<std::string> args{"auth", "login", "--email", email, "--password", password};
  if (!code.empty()) {
    args.push_back("--auth-code");
    args.push_back(code);
  }
  return readLogin(run(cancel, args));
}

Result<Account> Session::info(const Cancel& cancel) const { return readInfo(run(cancel, {"auth", "info"})); }

Result<PurchasePage> Session::purchases(const Cancel& cancel, int page, int limit) const {
  auto list = readPurchases(run(cancel, {"list-purchases", "-p", std::to_string(page), "-l", std::to_string(limit)}));
  // Releases before 2.4 have no purchase listing; the message names the one in use.
  if (!list && list.error().is(errors::toolTooOld))
    return fail(Error::ofKind(errors::toolTooOld, list.error().text(),
                              Error::withPayload("", ToolVersion{toolVersion(cancel)})));
  return list;
}

Result<std::vector<std::string>> Session::listVersions(const Cancel& cancel, std::int64_t appID) const {
  return readVersions(run(cancel, {"list-versions", "-i", std::to_string(appID)}));
}

Result<VersionMeta> Session::versionMeta(const Cancel& cancel, std::int64_t appID, const std::string& versionID) const {
  return readVersionMeta(
      run(cancel, {"get-version-metadata", "-i", std::to_string(appID), "--external-version-id", versionID}),
      versionID);
}

Result<std::string> Session::download(const Cancel& cancel, std::int64_t appID, const std::string& output,
                                      const std::string& versionID) const {
  if (!versionID.empty())
    return readDownload(
        run(cancel, {"download", "-i", std::to_string(appID), "-o", output, "--external-version-id", versionID}),
        output);
  auto written = readDownload(run(cancel, {"download", "-i", std::to_string(appID), "-o", output}), output);
  if (written || !written.error().is(errors::removedApp) || cancel.done()) return written;

  // 2.6 looks up the app's newest iOS version before a redownload, and the store answers
  // nothing for an app it no longer lists. A version named on the command line skips that
  // lookup; Apple lists the ids oldest first (ipatool #377), so the newest is the last.
  logLine("ipatool download " + std::to_string(appID) + ": " + written.error().text() +
          "; retrying with the newest version id");
  auto versions = listVersions(cancel, appID);
  if (versions && !versions->empty() && !cancel.done()) {
    written = readDownload(
        run(cancel, {"download", "-i", std::to_string(appID), "-o", output, "--external-version-id", versions->back()}),
        output);
    if (written || cancel.done()) return written;
    logLine("ipatool download " + std::to_string(appID) + " by version: " + written.error().text());
  } else if (!versions) {
    logLine("ipatool list-versions " + std::to_string(appID) + ": " + versions.error().text());
  }
  if (cancel.done()) return fail(*cancel.error());
  return fail(Error::ofKind(
      errors::removedApp, "ipatool cannot fetch app " + std::to_string(appID) + ", which the App Store no longer lists",
      Error::withPayload("", ToolVersion{toolVersion(cancel)})));
}

}  // namespace kelvane::ipatool
