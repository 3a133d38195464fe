/*
 * Speaks lockdown over a framed-plist connection and maps its error names to the program's error
 * kinds. openLockdown reads the pair record, tunnels to port 62078, sends QueryType and
 * StartSession, and swaps in a TLS stream when the phone asks; later requests use whichever stream
 * is current. connectService opens a separate tunnel to the port a started service reports, so
 * that stream outlives the session.
 */
#include "lockdown.h"

#include <chrono>

#include "fields.h"
#include "framed.h"
#include "tls.h"

namespace kelvane::device {

std::optional<Error> lockdownErr(const plist::Dict& reply) {
  std::string name = field(reply, "Error").asString();
  if (name.empty()) return std::nullopt;
  // All four pairing-related names become notTrusted; any name not matched below is passed on with
  // a "lockdown: " prefix.
  if (name == "InvalidHostID" || name == "InvalidPairRecord" || name == "UserDeniedPairing" ||
      name == "PairingDialogResponsePending")
    return Error(errors::notTrusted);
  if (name == "PasswordProtected") return Error(errors::locked);
  return Error("lockdown: " + name);
}

Error phoneInstallError(InstallError e) {
  // Any code not listed, including an empty one, counts as a plain refusal.
  const ErrorKind* kind = &errors::installRefused;
  if (e.Code == "DeviceOSVersionTooLow")
    kind = &errors::installNeedsNewerOS;
  else if (e.Code == "PackageExtractionFailed" || e.Code == "PackageInspectionFailed")
    kind = &errors::installUnpackFailed;
  else if (e.Code == "ApplicationVerificationFailed")
    kind = &errors::installVerifyFailed;
  return installError(*kind, std::move(e));
}

std::string problemCode(const Error& err) {
  // The first kind the error matches decides the code, in this order; an error of none of them
  // gives "other".
  for (const ErrorKind* k :
       {&errors::noUsbmuxd, &errors::noDevice, &errors::notPaired, &errors::locked, &errors::notTrusted})
    if (err.is(*k)) return k->text;
  return "other";
}

Lockdown::Lockdown(StreamPtr conn, UsbDevice dev, PairRecord pr)
    : conn_(std::move(conn)), dev_(std::move(dev)), pr_(std::move(pr)) {}

Result<plist::Dict> Lockdown::request(plist::Dict req, const Cancel& c) {
  if (!conn_) return fail("lockdown: session closed");
  // Any Label the caller set is overwritten.
  req["Label"] = kLabel;
  if (auto st = sendFramedPlist(*conn_, req, c); !st) return fail(st.error());
  auto reply = readFramedPlist(*conn_, std::chrono::seconds(30), c);
  if (!reply) return fail(reply.error());
  if (auto err = lockdownErr(*reply)) return fail(*err);
  return reply;
}

Result<plist::Value> Lockdown::getValue(const std::string& key, const Cancel& c) {
  auto reply = request({{"Request", "GetValue"}, {"Key", key}}, c);
  if (!reply) return fail(reply.error());
  return field(*reply, "Value");
}

Result<ServicePort> Lockdown::startService(const std::string& name, const Cancel& c) {
  auto reply = request({{"Request", "StartService"}, {"Service", name}}, c);
  if (!reply) return fail(reply.error());
  const plist::Value& port = field(*reply, "Port");
  // A missing, non-numeric or non-positive port fails here rather than at connect.
  if (!isNumber(port) || port.asInt() <= 0) return fail("service " + name + ": no port");
  return ServicePort{port.asInt(), field(*reply, "EnableServiceSSL").asBool()};
}

Result<StreamPtr> Lockdown::connectService(const std::string& name, const Cancel& c) {
  auto sp = startService(name, c);
  if (!sp) return fail(sp.error());
  // Only the low 16 bits of the port are used: 62078 passes unchanged, while 65536 would become 0.
  auto conn = connectPort(dev_, static_cast<std::uint16_t>(sp->port & 0xffff), c);
  // A failed connect, or a service that did not ask for SSL, returns the plain result; TLS uses
  // the session's pair record.
  if (!conn || !sp->ssl) return conn;
  return tlsWrap(std::move(*conn), pr_, c);
}

void Lockdown::close() {
  if (conn_) conn_->close();
  conn_.reset();
}

Result<std::unique_ptr<Lockdown>> openLockdown(const UsbDevice& dev, const Cancel& c) {
  auto pr = readPairRecord(dev.UDID, c);
  if (!pr) return fail(pr.error());
  auto conn = connectPort(dev, kLockdownPort, c);
  if (!conn) return fail(conn.error());
  auto ld = std::make_unique<Lockdown>(std::move(*conn), dev, *pr);
  // Every early return below destroys the session and with it the connection.
  if (auto r = ld->request({{"Request", "QueryType"}}, c); !r) return fail(r.error());
  auto session = ld->request({{"Request", "StartSession"}, {"HostID", pr->HostID}, {"SystemBUID", pr->SystemBUID}}, c);
  if (!session) return fail(session.error());
  if (field(*session, "EnableSessionSSL").asBool()) {
    // takeConn empties the session's stream before the handshake; on success setConn puts the TLS
    // stream in its place for every later request.
    auto tls = tlsWrap(ld->takeConn(), *pr, c);
    if (!tls) return fail(tls.error());
    ld->setConn(std::move(*tls));
  }
  return ld;
}

Result<StreamPtr> connectDeviceService(const UsbDevice& dev, const std::string& name, const Cancel& c) {
  auto ld = openLockdown(dev, c);
  if (!ld) return fail(ld.error());
  // The Lockdown session is destroyed when this returns; only the service stream is kept.
  return (*ld)->connectService(name, c);
}

Result<UsbDevice> firstDevice(const Cancel& c) {
  auto list = listDevices(c);
  if (!list) return fail(list.error());
  if (list->empty()) return fail(errors::noDevice);
  return list->front();
}

}  // namespace kelvane::device
