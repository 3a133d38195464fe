/*
 * Checks the documents the service signs. decodeEnvelope takes the "payload" and "sig" strings out
 * of a JSON object. verifySigned base64-decodes both and checks them as plain Ed25519 through
 * OpenSSL. openEnvelope chains the two, so callers get payload bytes only after the signature
 * holds. A missing or null member stays empty and so never passes the check.
 */
#include <openssl/evp.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "plist/base64.h"
#include "service/service.h"

namespace kelvane::service {

Result<std::string> verifySigned(std::string_view publicKey, std::string_view payload, std::string_view sig) {
  auto data = plist::detail::decodeBase64(payload);
  if (!data) return fail(data.error());
  auto signature = plist::detail::decodeBase64(sig);
  if (!signature) return fail(signature.error());
  // The key is checked only after both decodes, so a malformed payload or signature reports its
  // base64 error even when the key is also wrong.
  if (publicKey.size() != 32) return fail(errors::badSignature);

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()),
                                  publicKey.size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // A failed allocation or key import is reported as badSignature too, so no path returns the
  // payload without a completed check.
  if (!key || !ctx) return fail(errors::badSignature);
  // Plain Ed25519: no digest of its own, no context string.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return fail(errors::badSignature);
  int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                            reinterpret_cast<const unsigned char*>(data->data()), data->size());
  // EVP_DigestVerify gives 1 only for a valid signature; both 0 (mismatch) and negative results
  // (errors) become badSignature.
  if (ok != 1) return fail(errors::badSignature);
  return std::move(*data);
}

Result<SignedEnvelope> decodeEnvelope(std::string_view bytes) {
  // With exceptions off, malformed JSON yields a discarded value instead of throwing.
  auto doc = nlohmann::json::parse(bytes, nullptr, false);
  if (doc.is_discarded()) return fail("envelope: invalid JSON");
  if (!doc.is_object()) return fail("envelope: not an object");
  SignedEnvelope env;
  // Each pair binds a member name to the field it fills, so both members get the same null and
  // type rules.
  for (auto [key, out] : {std::pair{"payload", &env.payload}, std::pair{"sig", &env.sig}}) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return fail(std::string("envelope: ") + key + " is not a string");
    *out = it->get<std::string>();
  }
  return env;
}

Result<std::string> openEnvelope(std::string_view publicKey, std::string_view bytes) {
  auto env = decodeEnvelope(bytes);
  if (!env) return fail(env.error());
  return verifySigned(publicKey, env->payload, env->sig);
}

}  // namespace kelvane::service
