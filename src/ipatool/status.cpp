/*
 * Reports whether ipatool is ready, its path (only when ready), its known version, and whether the
 * steering avoids that version.
 */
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

}  // namespace kelvane::ipatool
