// What is installed on the phone, from its installation proxy: the small dictionary the
// watcher keeps, the listing the page shows, and icons from springboard services.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "plist/plist.h"
#include "stream.h"
#include "usbmux.h"

namespace kelvane::device {

inline constexpr const char* kInstallationProxy = "com.apple.mobile.installation_proxy";
inline constexpr const char* kSpringboard = "com.apple.springboardservices";

// Lower-cased bundle id -> short version string.
using InstalledApps = std::map<std::string, std::string>;

struct PhoneApp {
  std::int64_t ID = 0;  // App Store item id; 0 when unknown
  std::string Bundle;
  std::string Name;
  std::string Version;
  std::string Icon;          // address for the page; empty when none
  std::optional<bool> Mine;  // bought by the active profile's Apple ID; unknown when absent
  bool Offloaded = false;
  std::string account;  // the purchasing Apple ID; only for Mine
};

// Reads Browse replies until "Complete", handing every entry with a bundle id to `each`.
// A reply naming an error fails with phoneInstallError.
[[nodiscard]] Status readBrowse(Stream& s, const std::function<void(const plist::Dict&)>& each, const Cancel& c);

// The installed-apps dictionary from an installation-proxy connection: offloaded apps and
// placeholders left out, ids lower-cased (a later entry wins).
[[nodiscard]] Result<InstalledApps> browseInstalled(Stream& s, const Cancel& c);
// Opens lockdown and the installation proxy for browseInstalled.
[[nodiscard]] Result<InstalledApps> listInstalled(const UsbDevice& dev, const Cancel& c);

PhoneApp parsePhoneApp(const plist::Dict& entry);
// The App Store listing variant of Browse: placeholders only when offloaded, device order.
[[nodiscard]] Result<std::vector<PhoneApp>> listPhoneApps(const UsbDevice& dev, const Cancel& c);

// The apps the page shows (with an App Store id, sorted by name) and how many were left out.
std::pair<std::vector<PhoneApp>, int> phoneList(std::vector<PhoneApp> apps, const std::string& email);

// Springboard icons for the bundles, in order; a broken exchange keeps what arrived before.
struct PhoneIcons {
  std::map<std::string, std::string> png;  // bundle id -> PNG bytes
  Status status;                           // failed: why the exchange broke off
};
PhoneIcons phoneIcons(const UsbDevice& dev, const std::vector<std::string>& bundles, const Cancel& c);

}  // namespace kelvane::device
