#include "ipatool/status.h"

namespace kelvane::ipatool {

IpatoolStatus ipatoolStatus(Ipatool& tool) {
  IpatoolStatus s;
  s.ready = tool.ready();
  if (s.ready) s.path = tool.path();
  s.version = tool.knownVersion();
  s.avoided = tool.steering().avoids(s.version);
  return s;
}

nlohmann::ordered_json ipatoolStateJSON(const IpatoolStatus& status) {
  return nlohmann::ordered_json{
      {"path", status.path}, {"ready", status.ready}, {"version", status.version}, {"avoided", status.avoided}};
}

}  // namespace kelvane::ipatool
