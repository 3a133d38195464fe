#include "phone_apps_reply.h"

#include <set>

#include "core/log.h"
#include "core/messages.h"

namespace kelvane::api {

using device::PhoneApp;
using device::UsbDevice;
using device::Watcher;

namespace {

nlohmann::ordered_json refusal() { return {{"ok", false}, {"error", jobmsg::kPhoneUnreachable}}; }

// The phone went away, was replaced or stopped answering while it was being read: the link
// broke, and that reads the same as every other break of the link, whichever profile the
// listing was for and whichever step met it.
nlohmann::ordered_json linkBroken(const std::string& why) {
  return {{"ok", false}, {"error", friendly(Error::ofKind(errors::deviceLink, why))}};
}

// The same phone, attached as it was when the listing began.
bool samePhone(Watcher& w, const PhoneAppsRequest& req, const UsbDevice& dev) REQUIRES(stateMu) {
  return req.deviceSession == w.deviceSession() && w.device().usable() && w.deviceUSB() == dev;
}

// The request still describes the present: same attachment, same active profile, a usable
// phone.
std::optional<std::string> currentEmail(Watcher& w, const PhoneAppsRequest& req, const PhoneAppsHooks& hooks)
    REQUIRES(stateMu) {
  if (req.deviceSession != w.deviceSession() || !w.device().usable()) return std::nullopt;
  if (!hooks.activeProfileEmail) return std::nullopt;
  return hooks.activeProfileEmail(req.profile);
}

// Icons for the apps that have no App Store artwork, addressed through "/phone-icon": those
// already kept (`known`) as they are, the others read from the phone.
std::map<std::string, std::string> fillPhoneIcons(const UsbDevice& dev, std::vector<PhoneApp>& apps,
                                                  const std::vector<std::string>& looked,
                                                  const std::set<std::string>& known, const std::string& token,
                                                  const Cancel& c) {
  for (std::size_t i = 0; i < apps.size() && i < looked.size(); ++i) apps[i].Icon = looked[i];
  std::vector<std::string> missing;
  for (const auto& a : apps)
    if (a.Icon.empty() && !known.contains(a.Bundle)) missing.push_back(a.Bundle);
  device::PhoneIcons got;
  if (!missing.empty()) got = device::phoneIcons(dev, missing, c);
  if (!got.status) logLine("phone icons: " + got.status.error().text());
  for (auto& a : apps)
    if (a.Icon.empty() && (known.contains(a.Bundle) || got.png.contains(a.Bundle)))
      a.Icon = "/phone-icon?t=" + token + "&bundle=" + queryEscape(a.Bundle);
  return std::move(got.png);
}

}  // namespace

std::optional<nlohmann::ordered_json> phoneAppsReply(App& app, Watcher& watcher, const PhoneAppsRequest& req,
                                                     const PhoneAppsHooks& hooks, const Cancel& c) {
  // The page went away: nobody reads the reply, and the phone is left alone.
  auto abandoned = [&] { return c.done(); };
  UsbDevice dev;
  std::string email;
  std::set<std::string> knownIcons;
  {
    StateLock lock(app);
    auto e = currentEmail(watcher, req, hooks);
    if (!e) return refusal();
    dev = watcher.deviceUSB();
    email = *e;
    for (const auto& [bundle, png] : watcher.phoneIcons()) knownIcons.insert(bundle);
  }

  auto listed = device::listPhoneApps(dev, c);
  if (abandoned()) return std::nullopt;
  if (!listed) {
    logLine("phone apps: " + listed.error().text());
    return nlohmann::ordered_json{{"ok", false}, {"error", friendly(listed.error())}};
  }
  auto [apps, skipped] = device::phoneList(std::move(*listed), email);

  std::vector<std::string> looked;
  if (hooks.attachIcons) looked = hooks.attachIcons(apps, c);
  if (abandoned()) return std::nullopt;
  auto icons = fillPhoneIcons(dev, apps, looked, knownIcons, hooks.pageToken, c);

  StateLock lock(app);
  // The phone may have been replaced or the profile switched while we were away.
  if (abandoned()) return std::nullopt;
  if (!samePhone(watcher, req, dev)) return linkBroken("the phone went away during the listing");
  if (!currentEmail(watcher, req, hooks)) return refusal();
  watcher.keepPhoneIcons(std::move(icons));
  if (hooks.setPhoneChecks) hooks.setPhoneChecks(apps);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& a : apps) list.push_back(phoneAppJSON(a));
  return nlohmann::ordered_json{{"ok", true}, {"apps", std::move(list)}, {"skipped", skipped}};
}

nlohmann::ordered_json phoneAppJSON(const PhoneApp& a) {
  nlohmann::ordered_json j{{"id", a.ID}, {"bundle", a.Bundle}, {"name", a.Name}, {"version", a.Version}};
  if (!a.Icon.empty()) j["icon"] = a.Icon;
  if (a.Mine) j["mine"] = *a.Mine;
  if (a.Offloaded) j["offloaded"] = true;
  return j;
}

std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' ||
        ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

}  // namespace kelvane::api
