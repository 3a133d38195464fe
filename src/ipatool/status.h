// What the page is told about ipatool. Asking may search the disk for the tool, so it is asked
// without holding the app's state lock.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "ipatool/manager.h"

namespace kelvane::ipatool {

struct IpatoolStatus {
  bool ready = false;
  std::string path;      // empty while no executable is known
  std::string version;   // three numbers; empty while unknown
  bool avoided = false;  // the version in use is one the steering avoids
};

IpatoolStatus ipatoolStatus(Ipatool& tool);

}  // namespace kelvane::ipatool
