#include "update_state.h"

#include <string_view>

#include "service/update.h"

namespace kelvane::api {

namespace {

// The page's word for a stage; none while no update runs.
std::string_view stageText(service::UpdateStage stage) {
  switch (stage) {
    case service::UpdateStage::idle: return "";
    case service::UpdateStage::download: return "download";
    case service::UpdateStage::restart: return "restart";
  }
  return "";
}

}  // namespace

nlohmann::ordered_json updateStateJSON(const service::UpdateState& s) {
  nlohmann::ordered_json o{{"version", s.Version}, {"auto", s.Auto}};
  if (std::string_view stage = stageText(s.Stage); !stage.empty()) o["stage"] = stage;
  o["pct"] = s.Pct;
  if (!s.Error.empty()) o["error"] = s.Error;
  return o;
}

}  // namespace kelvane::api
