// What the state document says about ipatool: {"ready": ..., "path": ...}. Asking may search
// the disk for the tool, so it is asked without holding the app's state lock.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "ipatool/manager.h"

namespace kelvane::ipatool {

struct IpatoolStatus {
  bool ready = false;
  std::string path;  // empty while no executable is known
};

IpatoolStatus ipatoolStatus(Ipatool& tool);
nlohmann::ordered_json ipatoolStateJSON(const IpatoolStatus& status);

}  // namespace kelvane::ipatool
