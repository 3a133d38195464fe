// Lockdown, the phone's gatekeeper on port 62078: a session proven with the pair record,
// device values, and the services it starts. Problem codes sum up why a phone is unusable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/cancel.h"
#include "core/error.h"
#include "plist/plist.h"
#include "stream.h"
#include "usbmux.h"

namespace kelvane::device {

inline constexpr std::uint16_t kLockdownPort = 62078;
inline constexpr const char* kLabel = "Kelvane";

// The error a reply's "Error" names, or nothing when it names none.
std::optional<Error> lockdownErr(const plist::Dict& reply);

// The phone's refusal of an installation ("Error" and "ErrorDescription" of a reply), of the
// install kind its code names.
Error phoneInstallError(InstallError e);

// "no_usbmuxd", "no_device", "not_paired", "locked", "not_trusted" or "other".
std::string problemCode(const Error& err);

struct ServicePort {
  std::int64_t port = 0;
  bool ssl = false;
};

// An open lockdown session; it belongs to the thread that opened it. Closing it closes the
// connection without a stop-session message.
class Lockdown {
 public:
  Lockdown(StreamPtr conn, UsbDevice dev, PairRecord pr);

  // Adds "Label", sends, and reads the reply within 30 seconds; a reply naming an error fails.
  [[nodiscard]] Result<plist::Dict> request(plist::Dict req, const Cancel& c);
  // The "Value" of a GetValue request (none when the reply has none).
  [[nodiscard]] Result<plist::Value> getValue(const std::string& key, const Cancel& c);
  [[nodiscard]] Result<ServicePort> startService(const std::string& name, const Cancel& c);
  // A stream to the started service, wrapped in TLS when the service asks for it. It stays
  // usable after the session is closed.
  [[nodiscard]] Result<StreamPtr> connectService(const std::string& name, const Cancel& c);
  void close();

  const UsbDevice& dev() const { return dev_; }
  const PairRecord& pr() const { return pr_; }
  // Wrapping in TLS after StartSession replaces the stream.
  void setConn(StreamPtr conn) { conn_ = std::move(conn); }
  StreamPtr takeConn() { return std::move(conn_); }

 private:
  StreamPtr conn_;
  UsbDevice dev_;
  PairRecord pr_;
};

// Pair record, tunnel to port 62078, QueryType, StartSession and, when the phone asks, TLS.
[[nodiscard]] Result<std::unique_ptr<Lockdown>> openLockdown(const UsbDevice& dev, const Cancel& c);

// Opens lockdown just long enough to start and connect one service.
[[nodiscard]] Result<StreamPtr> connectDeviceService(const UsbDevice& dev, const std::string& name, const Cancel& c);

// The first attached device, or errors::noDevice.
[[nodiscard]] Result<UsbDevice> firstDevice(const Cancel& c);

}  // namespace kelvane::device
