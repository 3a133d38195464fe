// A "/catalog" answer (or a saved catalog-remote.json) from arbitrary bytes: the envelope, its
// signature check, the payload's decoding and the merge with the built-in list. No crash, no
// leak, and the merge's limits hold whatever the document says.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "catalog/catalog.h"
#include "service/service.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The signature check with a key that signed nothing here; it must fail cleanly.
  static const std::string key(32, '\x07');
  if (auto env = kelvane::service::decodeEnvelope(bytes))
    if (kelvane::service::verifySigned(key, env->payload, env->sig)) std::abort();
  // The payload path as if the signature had held.
  auto rc = kelvane::catalog::decodeRemoteCatalog(bytes);
  if (!rc) return 0;
  const auto& builtin = kelvane::catalog::builtinCatalog();
  auto merged = kelvane::catalog::mergeCatalog(builtin, &*rc, "mzstatic.com");
  if (merged.size() > builtin.size() + kelvane::catalog::kMaxRemoteApps) std::abort();
  for (const auto& a : merged)
    if (a.ID <= 0 || a.Removed || (!a.IconSHA.empty() && a.IconSHA.size() != 64)) std::abort();
  (void)kelvane::catalog::reviewRemoteCatalog(*rc, "mzstatic.com");
  return 0;
}
