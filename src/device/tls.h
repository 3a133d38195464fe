// TLS with the phone over a tunnel, authenticated by the pair record.
#pragma once

#include "core/cancel.h"
#include "stream.h"
#include "usbmux.h"

namespace kelvane::device {

// Takes over `conn` (closed on failure) and returns the TLS client stream over it, after a
// handshake of at most 30 seconds. Failures carry their cause behind a prefix: "pair record
// certificate: " for unusable certificates or key, "tls handshake: " for the handshake and
// the phone's certificate.
[[nodiscard]] Result<StreamPtr> tlsWrap(StreamPtr conn, const PairRecord& pr, const Cancel& c);

}  // namespace kelvane::device
