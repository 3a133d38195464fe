// "/api/" routes of the attached phone.
#include "routes.h"

#include "accounts/accounts.h"
#include "catalog/catalog.h"
#include "phone_apps_reply.h"

namespace kelvane::api {

std::span<const Routes::RouteEntry> Routes::deviceRoutes() {
  static const RouteEntry routes[] = {
      {"", "/api/phone-apps", &Routes::phoneApps, kMaxRequestBody, needs<&Services::watcher>},
  };
  return routes;
}

void Routes::phoneApps(Request& req, httplib::Response& res) {
  auto f = req.fields();
  PhoneAppsRequest r;
  if (!f || !f->unsignedInteger("deviceSession", r.deviceSession) || !f->text("profile", r.profile))
    return plain(res, 400, "bad request");
  PhoneAppsHooks hooks;
  hooks.activeProfileEmail = [this](const std::string& id) REQUIRES(stateMu) -> std::optional<std::string> {
    if (services_.accounts) return services_.accounts->activeProfileEmailLocked(id);
    // Without accounts the only profile is the empty one, with no e-mail.
    if (id.empty()) return std::string();
    return std::nullopt;
  };
  hooks.pageToken = token_;
  if (services_.catalog) {
    // App Store artwork where the lookup knows the app; the phone's own icon only for the rest.
    hooks.attachIcons = [](const std::vector<device::PhoneApp>& apps, const Cancel& c) {
      std::vector<catalog::ArtworkSlot> slots;
      slots.reserve(apps.size());
      for (const auto& a : apps) slots.push_back({a.ID, {}});
      catalog::attachIcons(c, slots);
      std::vector<std::string> looked;
      looked.reserve(slots.size());
      for (auto& s : slots) looked.push_back(std::move(s.Icon));
      return looked;
    };
    hooks.setPhoneChecks = [this](const std::vector<device::PhoneApp>& apps)
                               REQUIRES(stateMu) { services_.catalog->setPhoneChecksLocked(apps); };
  }
  auto reply = phoneAppsReply(app_, *services_.watcher, r, hooks, req.untilClientLeaves());
  if (!reply) return plain(res, 503, "page gone");
  writeJSON(res, *reply);
}

}  // namespace kelvane::api
