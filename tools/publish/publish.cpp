/*
 * Wraps OpenSSL for the publishing tool: it makes Ed25519 signing keys, reads them back from PEM,
 * computes certificate pins and signs envelopes. Each OpenSSL object is owned by a unique_ptr with
 * its matching free function, so every early return releases it. The key-reading path accepts only
 * Ed25519 keys, so any other key type is refused before publicKeyHex or signEnvelope uses it.
 * Failures come back as Result errors carrying short text.
 */
#include "publish.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "plist/base64.h"

namespace kelvane::publish {

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// A mem_buf BIO reads straight from text without copying, so the BIO must not outlive the string
// it views.
Bio memoryBio(std::string_view text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
}

Result<PKey> readPrivateKey(std::string_view pem) {
  Bio bio = memoryBio(pem);
  PKey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
  if (!key) return fail("not a PEM private key");
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return fail("not an Ed25519 key");
  return key;
}

// An Ed25519 public key is 32 raw bytes. Anything else is refused, so a success is always 64 hex
// digits.
Result<std::string> rawPublic(EVP_PKEY* key) {
  unsigned char raw[32];
  std::size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &len) != 1 || len != 32) return fail("cannot read the public key");
  return hexLower(std::string_view(reinterpret_cast<const char*>(raw), len));
}

}  // namespace

Result<KeyPair> newSigningKey() {
  // EVP_PKEY_Q_keygen needs OpenSSL 3.
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
  if (!key) return fail("cannot make an Ed25519 key");
  Bio bio(BIO_new(BIO_s_mem()), &BIO_free);
  // A null cipher and passphrase write the key as unencrypted PKCS#8 PEM.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail("cannot write the key");
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer, so the text is copied into privatePEM
  // before the BIO is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  KeyPair pair;
  pair.privatePEM.assign(data, static_cast<std::size_t>(n));
  auto pub = rawPublic(key.get());
  if (!pub) return fail(pub.error());
  pair.publicKeyHex = *pub;
  return pair;
}

Result<std::string> publicKeyHex(std::string_view privatePEM) {
  auto key = readPrivateKey(privatePEM);
  if (!key) return fail(key.error());
  return rawPublic(key->get());
}

Result<std::string> certificatePin(std::string_view certificatePEM) {
  Bio bio = memoryBio(certificatePEM);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
  if (!cert) return fail("not a PEM certificate");
  unsigned char* der = nullptr;
  // The pin covers only the DER SubjectPublicKeyInfo, not the whole certificate, so it stays the
  // same when a certificate is reissued for the same key. i2d allocates der, which is freed with
  // OPENSSL_free once hashed.
  int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &der);
  if (len <= 0) return fail("cannot read the certificate's key");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(len), digest);
  OPENSSL_free(der);
  return hexLower(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Result<std::string> signEnvelope(std::string_view privatePEM, std::string_view payload) {
  auto key = readPrivateKey(privatePEM);
  if (!key) return fail(key.error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char sig[64];
  std::size_t sigLen = sizeof sig;
  // Ed25519 signs in one shot: the digest argument is null and EVP_DigestSign takes the whole
  // payload at once. The signature is 64 bytes.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &sigLen, reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) !=
          1)
    return fail("cannot sign");
  std::string p64;
  std::string s64;
  plist::detail::appendBase64(p64, payload);
  plist::detail::appendBase64(s64, std::string_view(reinterpret_cast<const char*>(sig), sigLen));
  // The payload travels in base64 next to its signature, so the exact signed bytes can be checked
  // after the JSON is parsed.
  nlohmann::ordered_json env{{"payload", p64}, {"sig", s64}};
  return env.dump();
}

}  // namespace kelvane::publish
