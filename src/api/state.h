// The state document that the page polls: everything it shows, in one JSON object.
#pragma once

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "services.h"

namespace kelvane::api {

// Keys come out in ascending byte order; records inside keep their field order.
nlohmann::ordered_json stateDocument(App& app, const Services& services = {});

}  // namespace kelvane::api
