// The client of the maker's HTTPS service (catalog, catalog icons, releases) and the check of
// the signed documents it serves. One client exists per process; it tries its base URLs in
// turn starting from the one that answered last, pins the service's TLS key instead of trusting
// certificate authorities, and goes through the user's live proxy first and then directly.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "core/mutex.h"

namespace kelvane::service {

// An answer longer than this arrives cut short (and then fails its signature or JSON check).
inline constexpr std::size_t kMaxAnswer = 4 * 1024 * 1024;
inline constexpr std::chrono::seconds kConnectLimit{6};   // TCP connect and TLS handshake
inline constexpr std::chrono::seconds kAttemptLimit{10};  // one whole attempt

namespace errors {
extern const ErrorKind noCertificate;  // "service sent no certificate"
extern const ErrorKind keyMismatch;    // "service key does not match"
extern const ErrorKind badSignature;   // "bad signature"
}  // namespace errors

// What a client is built from. The program takes it from its build settings
// (serviceConfigFromBuild); tests give their own loopback service, key and pin.
struct ServiceConfig {
  std::vector<std::string> apis;  // "https://host:port", no path, no trailing slash
  std::string publicKeyHex;       // Ed25519 key of the documents, 64 hex
  std::string pinHex;             // SHA-256 of the TLS key's SubjectPublicKeyInfo, 64 lower-case hex
  std::string version;            // goes into the User-Agent
};

class ServiceClient {
 public:
  explicit ServiceClient(ServiceConfig config);
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;

  // One pass over the bases; the body of the first status-200 answer (at most kMaxAnswer
  // bytes), else the last attempt's error. Safe to call from several threads at once.
  [[nodiscard]] Result<std::string> send(const Cancel& cancel, std::string_view method, std::string_view path,
                                         std::string_view body = {});

  // False with an empty base list: the program then makes no request to a service at all.
  bool configured() const { return !apis_.empty(); }
  const std::vector<std::string>& apis() const { return apis_; }
  // The 32-byte key for verifySigned; empty when the build carries no valid key.
  const std::string& pub() const { return pub_; }
  // The index of the base that answered last.
  std::size_t good() const EXCLUDES(mu_);

 private:
  std::vector<std::string> apis_;
  std::string pub_;
  std::string pin_;  // "sha256//<base64>" for libcurl, empty without a valid pin
  std::string userAgent_;
  mutable Mutex mu_;
  std::size_t good_ GUARDED_BY(mu_) = 0;
};

// The configuration that the build settings (and KELVANE_SERVICE_API) give.
ServiceConfig serviceConfigFromBuild();
std::unique_ptr<ServiceClient> newServiceClient();

// The payload bytes when `sig` (base64) is a valid Ed25519 signature by `publicKey` (32 raw
// bytes) over the base64-decoded `payload`; base64 errors come back as they are, everything
// else as "bad signature".
[[nodiscard]] Result<std::string> verifySigned(std::string_view publicKey, std::string_view payload,
                                               std::string_view sig);

// The envelope of "/catalog" and "/update" answers: {"payload": base64, "sig": base64}.
struct SignedEnvelope {
  std::string payload;
  std::string sig;
};
[[nodiscard]] Result<SignedEnvelope> decodeEnvelope(std::string_view bytes);
// Decodes the envelope and verifies it: the payload bytes.
[[nodiscard]] Result<std::string> openEnvelope(std::string_view publicKey, std::string_view bytes);

}  // namespace kelvane::service
