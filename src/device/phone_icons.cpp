// App icons from the phone's springboard services.
#include <chrono>

#include "fields.h"
#include "framed.h"
#include "lockdown.h"
#include "phone_apps.h"

namespace kelvane::device {

// Asks for one icon at a time, each request waiting for its reply; the first send or read failure
// stops the loop and is kept in status, and icons already received are kept.
PhoneIcons phoneIcons(const UsbDevice& dev, const std::vector<std::string>& bundles, const Cancel& c) {
  PhoneIcons out;
  auto conn = connectDeviceService(dev, kSpringboard, c);
  if (!conn) {
    out.status = fail(conn.error());
    return out;
  }
  for (const auto& bundle : bundles) {
    if (auto st = sendFramedPlist(**conn, {{"command", "getIconPNGData"}, {"bundleId", bundle}}, c); !st) {
      out.status = fail(st.error());
      break;
    }
    auto reply = readFramedPlist(**conn, std::chrono::seconds(30), c);
    if (!reply) {
      out.status = fail(reply.error());
      break;
    }
    // A reply without PNG data, or with empty data, leaves the bundle out; a repeated bundle keeps
    // its last icon.
    if (const plist::Data* png = field(*reply, "pngData").data(); png && !png->bytes.empty())
      out.png[bundle] = png->bytes;
  }
  return out;
}

}  // namespace kelvane::device
