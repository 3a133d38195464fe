// The client of the usbmuxd daemon's plist protocol: the attached devices, their pair records,
// and tunnels to TCP ports on a device. Every request uses a fresh connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "plist/plist.h"
#include "stream.h"

namespace kelvane::device {

// The name the daemon sees in "ClientVersionString" and "ProgName".
inline constexpr const char* kClientName = "Kelvane";

// Bounds of one daemon packet (header included).
inline constexpr std::uint32_t kUsbmuxHeaderSize = 16;
inline constexpr std::uint32_t kUsbmuxMaxPacket = 16u << 20;

struct UsbDevice {
  std::int64_t DeviceID = 0;  // the daemon's handle for this attachment
  std::string UDID;
  std::string ConnType;  // "USB", or e.g. "Network"
  bool operator==(const UsbDevice&) const = default;
};

struct PairRecord {
  std::string HostCertificate;  // PEM
  std::string HostPrivateKey;   // PEM
  std::string RootCertificate;  // PEM; the only trust anchor for the phone's certificate
  std::string HostID;
  std::string SystemBUID;
};

// A connection to the daemon within 3 seconds; every failure is errors::noUsbmuxd.
[[nodiscard]] Result<StreamPtr> dialUsbmuxd(const Cancel& c);

// One packet: the request with the three common keys, written at once within 30 seconds.
[[nodiscard]] Status usbmuxSend(Stream& s, plist::Dict request, const Cancel& c);
// One packet's payload as a dictionary, read within 30 seconds.
[[nodiscard]] Result<plist::Dict> usbmuxRead(Stream& s, const Cancel& c);
// A fresh connection, one request, one reply; the connection is closed on every way out.
[[nodiscard]] Result<plist::Dict> usbmuxRequest(plist::Dict request, const Cancel& c);

// The devices of a "ListDevices" reply, the first USB one moved to the front.
std::vector<UsbDevice> parseDeviceList(const plist::Dict& reply);
[[nodiscard]] Result<std::vector<UsbDevice>> listDevices(const Cancel& c);

// The pair record of the device, completed with the daemon's BUID when it lacks one;
// errors::notPaired when there is none or it is incomplete.
[[nodiscard]] Result<PairRecord> readPairRecord(const std::string& udid, const Cancel& c);

// A stream carrying the raw bytes of TCP `port` on the device.
[[nodiscard]] Result<StreamPtr> connectPort(const UsbDevice& dev, std::uint16_t port, const Cancel& c);

}  // namespace kelvane::device
