// The App Store listing of the phone's apps.
#include <algorithm>
#include <chrono>

#include "core/text.h"
#include "fields.h"
#include "framed.h"
#include "lockdown.h"
#include "phone_apps.h"

namespace kelvane::device {

namespace {

// The purchaser recorded in a purchase record, wherever the store put it.
std::string purchaser(const plist::Dict& meta) {
  // The nested downloadInfo path is tried first, then each flat key in order; the first non-empty
  // value wins, otherwise the result is empty.
  std::string id = field(meta, "com.apple.iTunesStore.downloadInfo")["accountInfo"]["AppleID"].asString();
  for (const char* key : {"apple-id", "appleId", "userName"}) {
    if (!id.empty()) break;
    id = field(meta, key).asString();
  }
  return id;
}

}  // namespace

// Missing keys give empty strings, false or 0; the display name falls back to CFBundleName and
// then to the purchase record's itemName.
PhoneApp parsePhoneApp(const plist::Dict& entry) {
  PhoneApp app;
  app.Bundle = field(entry, "CFBundleIdentifier").asString();
  app.Name = field(entry, "CFBundleDisplayName").asString();
  if (app.Name.empty()) app.Name = field(entry, "CFBundleName").asString();
  app.Version = field(entry, "CFBundleShortVersionString").asString();
  app.Offloaded = field(entry, "IsDemotedApp").asBool();
  // ID and account come only from a purchase record stored as data that decodes to a dictionary;
  // otherwise ID stays 0, which phoneList later drops.
  if (const plist::Data* raw = field(entry, "iTunesMetadata").data()) {
    if (auto meta = plist::decodePlistDict(raw->bytes)) {
      app.ID = field(*meta, "itemId").asInt();
      if (app.Name.empty()) app.Name = field(*meta, "itemName").asString();
      app.account = purchaser(*meta);
    }
  }
  return app;
}

Result<std::vector<PhoneApp>> listPhoneApps(const UsbDevice& dev, const Cancel& c) {
  auto conn = connectDeviceService(dev, kInstallationProxy, c);
  if (!conn) return fail(conn.error());
  // The attributes asked for are those parsePhoneApp reads, plus IsPlaceholder for the filter
  // below.
  plist::Dict options{
      {"ApplicationType", "User"},
      {"ShowPlaceholders", true},
      {"ReturnAttributes",
       std::vector<std::string>{"CFBundleIdentifier", "CFBundleDisplayName", "CFBundleName",
                                "CFBundleShortVersionString", "iTunesMetadata", "IsPlaceholder", "IsDemotedApp"}}};
  if (auto st = sendFramedPlist(**conn, {{"Command", "Browse"}, {"ClientOptions", std::move(options)}}, c); !st)
    return fail(st.error());
  std::vector<PhoneApp> out;
  auto st = readBrowse(
      **conn,
      [&](const plist::Dict& e) {
        PhoneApp app = parsePhoneApp(e);
        // An offloaded app stays on the home screen as a placeholder; other placeholders are
        // installs in progress.
        if (field(e, "IsPlaceholder").asBool() && !app.Offloaded) return;
        out.push_back(std::move(app));
      },
      c);
  if (!st) return fail(st.error());
  return out;
}

// Apps with ID 0 are counted and dropped, and the rest are sorted stably by lower-cased name, so
// equal names keep device order: ID 0 "Ab", ID 5 "b", ID 7 "B" give IDs 5 then 7 and a count of 1.
std::pair<std::vector<PhoneApp>, int> phoneList(std::vector<PhoneApp> apps, const std::string& email) {
  int skipped = 0;
  std::vector<std::pair<std::string, PhoneApp>> kept;
  std::string foldedEmail = lowerUnicode(email);
  for (auto& app : apps) {
    if (app.ID == 0) {
      ++skipped;
      continue;
    }
    // Mine is set only when both the account and the email are known, compared case-folded;
    // otherwise it stays unknown.
    if (!app.account.empty() && !email.empty()) app.Mine = lowerUnicode(app.account) == foldedEmail;
    // The account is cleared so no purchaser id leaves this function.
    app.account.clear();
    std::string key = lowerUnicode(app.Name);
    kept.emplace_back(std::move(key), std::move(app));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PhoneApp> out;
  out.reserve(kept.size());
  for (auto& [key, app] : kept) out.push_back(std::move(app));
  return {std::move(out), skipped};
}

}  // namespace kelvane::device
