// The "update" part of the state document: the self-update as the page shows it.
#pragma once

#include <nlohmann/json.hpp>

namespace kelvane::service {
struct UpdateState;
}

namespace kelvane::api {

// {"version", "auto", "stage" (only while one runs: "download" or "restart"), "pct",
// "error" (only after a failed attempt)}.
nlohmann::ordered_json updateStateJSON(const service::UpdateState& s);

}  // namespace kelvane::api
