// Browse on the installation proxy, and the installed-apps dictionary built from it.
#include <chrono>

#include "core/text.h"
#include "fields.h"
#include "framed.h"
#include "lockdown.h"
#include "phone_apps.h"

namespace kelvane::device {

// Reads replies until one says Status "Complete". Each dictionary entry in a reply's CurrentList
// that has a bundle identifier goes to `each`. Entries already passed stay passed when a later
// reply carries an Error.
Status readBrowse(Stream& s, const std::function<void(const plist::Dict&)>& each, const Cancel& c) {
  for (;;) {
    // The 30 seconds apply to each reply, not to the whole listing.
    auto reply = readFramedPlist(s, std::chrono::seconds(30), c);
    if (!reply) return fail(reply.error());
    if (std::string code = field(*reply, "Error").asString(); !code.empty())
      return fail(phoneInstallError({code, field(*reply, "ErrorDescription").asString()}));
    if (const plist::Array* list = field(*reply, "CurrentList").array()) {
      for (const auto& entry : *list) {
        const plist::Dict* d = entry.dict();
        if (d && !field(*d, "CFBundleIdentifier").asString().empty()) each(*d);
      }
    }
    if (field(*reply, "Status").asString() == "Complete") return {};
  }
}

Result<InstalledApps> browseInstalled(Stream& s, const Cancel& c) {
  // Only user apps, and only the four attributes read below.
  plist::Dict options{{"ApplicationType", "User"},
                      {"ReturnAttributes", std::vector<std::string>{"CFBundleIdentifier", "CFBundleShortVersionString",
                                                                    "IsDemotedApp", "IsPlaceholder"}}};
  if (auto st = sendFramedPlist(s, {{"Command", "Browse"}, {"ClientOptions", std::move(options)}}, c); !st)
    return fail(st.error());
  InstalledApps out;
  auto st = readBrowse(
      s,
      [&](const plist::Dict& e) {
        if (field(e, "IsDemotedApp").asBool() || field(e, "IsPlaceholder").asBool()) return;
        // Keys are lowercased, so two identifiers differing only in case land on one key and the
        // later entry's version wins; demoted apps and placeholders never reach it.
        out[lowerUnicode(field(e, "CFBundleIdentifier").asString())] =
            field(e, "CFBundleShortVersionString").asString();
      },
      c);
  if (!st) return fail(st.error());
  return out;
}

Result<InstalledApps> listInstalled(const UsbDevice& dev, const Cancel& c) {
  auto conn = connectDeviceService(dev, kInstallationProxy, c);
  if (!conn) return fail(conn.error());
  return browseInstalled(**conn, c);
}

}  // namespace kelvane::device
