// The work of kelvane-publish, the tool of whoever runs the maker's service: the signing key,
// the TLS key pin, signed envelopes, and the checks of a catalog before it is published.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace kelvane::publish {

struct KeyPair {
  std::string privatePEM;    // PKCS#8, unencrypted: the caller stores it with mode 0600
  std::string publicKeyHex;  // 64 hex, the program's KELVANE_SERVICE_PUBLIC_KEY
};
[[nodiscard]] Result<KeyPair> newSigningKey();
// The public key (64 hex) of a PEM private key.
[[nodiscard]] Result<std::string> publicKeyHex(std::string_view privatePEM);

// SHA-256 of the certificate's SubjectPublicKeyInfo, 64 lower-case hex: KELVANE_SERVICE_PIN.
[[nodiscard]] Result<std::string> certificatePin(std::string_view certificatePEM);

// {"payload": base64 of the bytes, "sig": base64 of their Ed25519 signature}.
[[nodiscard]] Result<std::string> signEnvelope(std::string_view privatePEM, std::string_view payload);

}  // namespace kelvane::publish
