// Reading keys of decoded messages: a missing key reads as the none value.
#pragma once

#include <string>

#include "plist/plist.h"

namespace kelvane::device {

inline const plist::Value& field(const plist::Dict& d, const std::string& key) {
  static const plist::Value none;
  auto it = d.find(key);
  return it == d.end() ? none : it->second;
}

inline bool isNumber(const plist::Value& v) {
  auto k = v.kind();
  return k == plist::Kind::Int || k == plist::Kind::Uint || k == plist::Kind::Real;
}

}  // namespace kelvane::device
