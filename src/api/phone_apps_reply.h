// The reply to "/api/phone-apps": session and profile checks before and after talking to the
// phone, the App Store apps sorted by name, and icons addressed through "/phone-icon".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "core/cancel.h"
#include "device/phone_apps.h"
#include "device/watcher.h"

namespace kelvane::api {

struct PhoneAppsRequest {
  std::uint64_t deviceSession = 0;
  std::string profile;
};

// What the listing needs from the rest of the program.
struct PhoneAppsHooks {
  // With app.mu held: the e-mail of profile `id` (possibly empty) when it is the active
  // profile; nothing when it is not.
  std::function<std::optional<std::string>(const std::string& id)> activeProfileEmail;
  // App Store artwork addresses for the apps, parallel to them (empty entries for none); the
  // catalog's icon lookup plugs in here. Unset: no App Store icons.
  std::function<std::vector<std::string>(const std::vector<device::PhoneApp>&, const Cancel&)> attachIcons;
  // With app.mu held, after a listing that will be returned: the catalog's ownership checks.
  std::function<void(const std::vector<device::PhoneApp>&)> setPhoneChecks;
  std::string pageToken;  // for the "/phone-icon" addresses
};

// The reply object, or nothing when the page abandoned the request (`request` ended) before
// it was ready.
std::optional<nlohmann::ordered_json> phoneAppsReply(App& app, device::Watcher& watcher, const PhoneAppsRequest& req,
                                                     const PhoneAppsHooks& hooks, const Cancel& request)
    EXCLUDES(stateMu);

nlohmann::ordered_json phoneAppJSON(const device::PhoneApp& a);
// A value for a URL query: unreserved bytes kept, space as "+", the rest as %XX.
std::string queryEscape(std::string_view s);

}  // namespace kelvane::api
