// What both property-list fuzz targets check beyond "no crash": whatever the readers accept,
// the writer turns into a document that the XML reader accepts, and a second trip through
// writer and reader changes nothing.
#pragma once

#include <cstdlib>
#include <string>

#include "plist/plist.h"

namespace kelvane::fuzz {

inline int depthOf(const plist::Value& v) {
  int deepest = 0;
  if (const auto* a = v.array())
    for (const auto& e : *a) deepest = std::max(deepest, 1 + depthOf(e));
  if (const auto* d = v.dict())
    for (const auto& [k, e] : *d) deepest = std::max(deepest, 1 + depthOf(e));
  return deepest;
}

inline void checkRoundTrip(const plist::Value& value) {
  // The XML reader refuses more than 64 levels, which the binary reader allows.
  if (depthOf(value) > 64) return;
  auto first = plist::encodePlist(value);
  if (!first) std::abort();
  // The first trip may merge keys that differ only in bytes the writer replaces.
  auto reread = plist::decodeXMLPlist(*first);
  if (!reread) std::abort();
  auto second = plist::encodePlist(*reread);
  if (!second) std::abort();
  auto again = plist::decodeXMLPlist(*second);
  if (!again || !(*again == *reread)) std::abort();
  auto third = plist::encodePlist(*again);
  if (!third || *third != *second) std::abort();
}

}  // namespace kelvane::fuzz
