/*
 * Speaks the usbmuxd daemon's framed plist protocol, where each packet is a 16-byte header of four
 * little-endian words (total length, protocol version, message type, tag) followed by a plist
 * body. usbmuxSend frames and writes one request and usbmuxRead reads one reply; usbmuxRequest
 * pairs them on a fresh connection from dialUsbmuxd. Device listing and pair-record reads go
 * through usbmuxRequest, while connectPort keeps its connection after a successful Connect reply,
 * so the same stream then carries the device port's bytes. The atomic tag counter is the only
 * state kept between calls.
 */
#include "usbmux.h"

#include <atomic>
#include <chrono>
#include <cstring>

#include "endpoint.h"
#include "fields.h"

namespace kelvane::device {
namespace {

using namespace std::chrono_literals;

constexpr auto kDialLimit = 3s;
constexpr auto kMessageLimit = 30s;
constexpr std::uint32_t kProtocolVersion = 1;
constexpr std::uint32_t kPlistMessage = 8;

// Shared by every connection of the process; the first packet carries tag 1.
std::atomic<std::uint32_t> tagCounter{0};

// Least significant byte first: 0x01020304 is stored as 04 03 02 01.
void putLE32(char* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Shifts the bytes in from the highest down, so this undoes putLE32: the bytes 10 00 00 00 read as
// 16.
std::uint32_t getLE32(const char* at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(at[i]);
  return v;
}

}  // namespace

Result<StreamPtr> dialUsbmuxd(const Cancel& c) {
  auto ep = usbmuxdEndpoint();
  if (!ep) return fail(errors::noUsbmuxd);
  // The dial gets its own 3-second limit derived from c, so an absent daemon fails quickly even
  // when c's deadline is far away.
  auto s = dialEndpoint(*ep, c.withTimeout(kDialLimit));
  if (!s) {
    // A stop of the whole program is not the daemon's fault.
    if (c.done()) return fail(*c.error());
    // A daemon that udev starts on a plug is only absent because no iPhone is.
    if (ep->unixSocket && usbmuxdInstalled()) return fail(errors::noDevice);
    // A TCP endpoint, or a socket with no installed daemon behind it, is reported as the daemon
    // itself being absent.
    return fail(errors::noUsbmuxd);
  }
  return s;
}

// The request arrives by value, so the three common keys are added to this copy only.
Status usbmuxSend(Stream& s, plist::Dict request, const Cancel& c) {
  request["ClientVersionString"] = kClientName;
  request["ProgName"] = kClientName;
  request["kLibUSBMuxVersion"] = 3;
  auto body = plist::encodePlist(plist::Value(std::move(request)));
  if (!body) return fail(body.error());
  std::string packet(kUsbmuxHeaderSize, '\0');
  // The length counts the header as well: a 200-byte body gives 216.
  putLE32(packet.data(), static_cast<std::uint32_t>(kUsbmuxHeaderSize + body->size()));
  putLE32(packet.data() + 4, kProtocolVersion);
  putLE32(packet.data() + 8, kPlistMessage);
  // The increment on the atomic is one indivisible step, so concurrent sends draw distinct tags.
  putLE32(packet.data() + 12, ++tagCounter);
  packet += *body;
  return s.writeAll(packet, c.withTimeout(kMessageLimit));
}

Result<plist::Dict> usbmuxRead(Stream& s, const Cancel& c) {
  // One 30-second limit covers the header and the body together, not each read on its own.
  Cancel limit = c.withTimeout(kMessageLimit);
  char header[kUsbmuxHeaderSize];
  if (auto st = readExact(s, header, sizeof header, limit); !st) return fail(st.error());
  // Version, type and tag are not examined: the daemon answers in order on each connection.
  std::uint32_t total = getLE32(header);
  // Anything under 16 cannot hold its own header, and anything over 16 MiB is refused before a
  // body byte is read; a total of exactly 16 gives an empty body.
  if (total < kUsbmuxHeaderSize || total > kUsbmuxMaxPacket) return fail("usbmux: bad length " + std::to_string(total));
  auto body = readBody(s, total - kUsbmuxHeaderSize, limit);
  if (!body) return fail(body.error());
  return plist::decodePlistDict(*body);
}

Result<plist::Dict> usbmuxRequest(plist::Dict request, const Cancel& c) {
  auto s = dialUsbmuxd(c);
  if (!s) return fail(s.error());
  if (auto st = usbmuxSend(**s, std::move(request), c); !st) return fail(st.error());
  return usbmuxRead(**s, c);
}

std::vector<UsbDevice> parseDeviceList(const plist::Dict& reply) {
  std::vector<UsbDevice> out;
  const plist::Array* list = field(reply, "DeviceList").array();
  if (!list) return out;
  for (const auto& entry : *list) {
    const plist::Value& props = entry["Properties"];
    // Entries that are not dictionaries, or have no Properties dictionary, are skipped, and so are
    // those without a serial number.
    if (!entry.dict() || !props.dict()) continue;
    UsbDevice d{props["DeviceID"].asInt(), props["SerialNumber"].asString(), props["ConnectionType"].asString()};
    if (d.UDID.empty()) continue;
    out.push_back(std::move(d));
  }
  // Prefer a cable: a phone that is also reachable over the network is listed twice.
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[0].ConnType == "USB") break;
    if (out[i].ConnType == "USB") {
      std::swap(out[0], out[i]);
      break;
    }
  }
  return out;
}

Result<std::vector<UsbDevice>> listDevices(const Cancel& c) {
  auto reply = usbmuxRequest({{"MessageType", "ListDevices"}}, c);
  if (!reply) return fail(reply.error());
  return parseDeviceList(*reply);
}

Result<PairRecord> readPairRecord(const std::string& udid, const Cancel& c) {
  auto reply = usbmuxRequest({{"MessageType", "ReadPairRecord"}, {"PairRecordID", udid}}, c);
  if (!reply) return fail(reply.error());
  std::string data = field(*reply, "PairRecordData").asBytes(true);
  // An empty or absent PairRecordData is treated as no pairing.
  if (data.empty()) return fail(errors::notPaired);
  auto dict = plist::decodePlistDict(data);
  if (!dict) return fail(Error::prefixed("pair record: ", dict.error()));
  const plist::Dict& rec = *dict;
  PairRecord pr{field(rec, "HostCertificate").asBytes(true), field(rec, "HostPrivateKey").asBytes(true),
                field(rec, "RootCertificate").asBytes(true), field(rec, "HostID").asString(),
                field(rec, "SystemBUID").asString()};
  if (pr.SystemBUID.empty()) {
    // Older records lack it; the daemon's own BUID is what the phone expects then.
    if (auto buid = usbmuxRequest({{"MessageType", "ReadBUID"}}, c)) pr.SystemBUID = field(*buid, "BUID").asString();
  }
  // The root certificate and SystemBUID are not required here.
  if (pr.HostCertificate.empty() || pr.HostPrivateKey.empty() || pr.HostID.empty()) return fail(errors::notPaired);
  return pr;
}

Result<StreamPtr> connectPort(const UsbDevice& dev, std::uint16_t port, const Cancel& c) {
  auto s = dialUsbmuxd(c);
  if (!s) return fail(s.error());
  // The daemon takes the port in network byte order read as a little-endian number.
  auto swapped = static_cast<std::uint16_t>((port >> 8) | (port << 8));
  if (auto st = usbmuxSend(**s, {{"MessageType", "Connect"}, {"DeviceID", dev.DeviceID}, {"PortNumber", swapped}}, c);
      !st)
    return fail(st.error());
  auto reply = usbmuxRead(**s, c);
  if (!reply) return fail(reply.error());
  const plist::Value& number = field(*reply, "Number");
  // On success the daemon connection itself becomes the tunnel; on refusal s closes when it leaves
  // scope, and the daemon's number goes into the message.
  if (isNumber(number) && number.asInt() == 0) return s;
  return fail("usbmux connect refused (" + std::to_string(number.asInt()) + ")");
}

}  // namespace kelvane::device
