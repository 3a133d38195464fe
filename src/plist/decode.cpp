// The two entry points through which every incoming property list is read.
#include "plist/plist.h"

namespace kelvane::plist {

Result<Value> decodePlist(std::string_view bytes) {
  // Anything that claims to be binary is read as binary, damaged or not.
  if (bytes.starts_with("bplist00")) return decodeBinaryPlist(bytes);
  return decodeXMLPlist(bytes);
}

Result<Dict> decodePlistDict(std::string_view bytes) {
  auto value = decodePlist(bytes);
  if (!value) return fail(value.error());
  if (const Dict* dict = value->dict()) return *dict;
  return fail(std::string("plist: top level is ") + kindName(value->kind()) + ", want dict");
}

}  // namespace kelvane::plist
