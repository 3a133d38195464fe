/*
 * Checks the signed envelope path end to end. The publish tool signs a payload, and decodeEnvelope
 * splits the envelope into its still-encoded payload and signature. verifySigned returns the plain
 * payload only for the untouched text under the signing key. Every tampered, foreign-key,
 * wrong-length or unsigned case fails as badSignature, while base64 errors keep their own error.
 */
#include <gtest/gtest.h>

#include "plist/base64.h"
#include "publish.h"
#include "service/service.h"

namespace kelvane {
namespace {

// verifySigned takes the public key as raw bytes, so the hex key is turned into bytes two digits
// at a time; an odd trailing digit is dropped by the i + 1 bound.
std::string rawKey(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(VerifySigned, AcceptsOnlyTheUntouchedPayloadUnderItsKey) {
  auto key = publish::newSigningKey();
  auto other = publish::newSigningKey();
  ASSERT_TRUE(key && other);
  const std::string payload = R"({"at":5,"apps":[]})";
  auto env = publish::signEnvelope(key->privatePEM, payload);
  ASSERT_TRUE(env);
  auto decoded = service::decodeEnvelope(*env);
  ASSERT_TRUE(decoded);

  // The payload from the envelope is still base64; on success verifySigned returns it decoded,
  // which must equal the signed JSON byte for byte.
  auto ok = service::verifySigned(rawKey(key->publicKeyHex), decoded->payload, decoded->sig);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, payload);

  std::string changed = payload;
  // Index 7 is the comma after the 5 in {"at":5,; changing that one byte is enough to break the
  // signature.
  changed[7] = '6';
  std::string changed64;
  // Re-encoded because verifySigned takes the payload in the envelope's base64 form.
  plist::detail::appendBase64(changed64, changed);

  struct Case {
    const char* what;
    std::string key, payload, sig;
  };
  // pub.substr(1) and pub + "x" give keys one byte shorter and one byte longer than the real key.
  const std::string pub = rawKey(key->publicKeyHex);
  for (const Case& c :
       {Case{"one byte changed", pub, changed64, decoded->sig},
        Case{"another key", rawKey(other->publicKeyHex), decoded->payload, decoded->sig},
        Case{"31-byte key", pub.substr(1), decoded->payload, decoded->sig},
        Case{"33-byte key", pub + "x", decoded->payload, decoded->sig},
        Case{"empty key", "", decoded->payload, decoded->sig}, Case{"no signature", pub, decoded->payload, ""}}) {
    auto r = service::verifySigned(c.key, c.payload, c.sig);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().is(service::errors::badSignature)) << c.what;
    // Every rejected case gives the same text, so the message does not reveal which check failed.
    EXPECT_EQ(r.error().text(), "bad signature");
  }

  // Base64 errors come back as they are.
  for (auto [p, s] : {std::pair<std::string, std::string>{"e30", decoded->sig}, {decoded->payload, "!!!!"}}) {
    // The first pair breaks the payload (three characters, not a whole four-character group), the
    // second the signature ("!" is outside the base64 alphabet).
    auto r = service::verifySigned(pub, p, s);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().is(service::errors::badSignature)) << r.error().text();
  }
}

TEST(VerifySigned, EnvelopeDecoding) {
  EXPECT_FALSE(service::decodeEnvelope("not json"));
  EXPECT_FALSE(service::decodeEnvelope("[1]"));
  // A payload that is not a string is refused even when sig is one; members beyond payload and sig
  // are ignored, as the last envelope shows.
  EXPECT_FALSE(service::decodeEnvelope(R"({"payload":1,"sig":""})"));
  auto env = service::decodeEnvelope(R"({"payload":"YQ==","sig":"Yg==","extra":true})");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->payload, "YQ==");
  EXPECT_EQ(env->sig, "Yg==");
}

}  // namespace
}  // namespace kelvane
