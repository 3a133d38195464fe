#include "error.h"

#include "update_errors.h"

namespace kelvane {

Error::Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), nullptr, {}, nullptr})) {}

Error::Error(const ErrorKind& kind) : node_(std::make_shared<Node>(Node{kind.text, &kind, {}, nullptr})) {}

Error Error::wrap(std::string text, const Error& cause) {
  Error e(std::move(text));
  e.node_ = std::make_shared<Node>(Node{e.node_->text, nullptr, {}, cause.node_});
  return e;
}

Error Error::ofKind(const ErrorKind& kind, const Error& cause) {
  Error e(cause.text());
  e.node_ = std::make_shared<Node>(Node{cause.text(), &kind, {}, cause.node_});
  return e;
}

Error Error::ofKind(const ErrorKind& kind, std::string text) {
  Error e(std::move(text));
  e.node_ = std::make_shared<Node>(Node{e.node_->text, &kind, {}, nullptr});
  return e;
}

Error Error::ofKind(const ErrorKind& kind, std::string text, const Error& cause) {
  Error e(std::move(text));
  e.node_ = std::make_shared<Node>(Node{e.node_->text, &kind, {}, cause.node_});
  return e;
}

Error Error::prefixed(std::string_view prefix, const Error& cause) {
  return wrap(std::string(prefix) + cause.text(), cause);
}

bool Error::is(const ErrorKind& kind) const {
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n->kind == &kind) return true;
  return false;
}

namespace errors {
const ErrorKind noUsbmuxd{"no_usbmuxd"};
const ErrorKind noDevice{"no_device"};
const ErrorKind notPaired{"not_paired"};
const ErrorKind notTrusted{"not_trusted"};
const ErrorKind locked{"locked"};
const ErrorKind badPassword{"bad password"};
const ErrorKind needCode{"2FA code is required"};
const ErrorKind codeRejected{"2FA code rejected"};
const ErrorKind cancelled{"context canceled"};
const ErrorKind timedOut{"context deadline exceeded (timeout)"};
const ErrorKind updateNotFound{"no release to install"};
const ErrorKind updateBusy{"downloads or installations are running"};
const ErrorKind updateMismatch{"the downloaded file does not match the signed release"};
const ErrorKind updateNoAccess{"no access to the program's folder"};
const ErrorKind updateUnreachable{"both download attempts failed"};
const ErrorKind profileNotFound{"profile not found"};
const ErrorKind deviceLink{"device link broken"};
const ErrorKind keyUnreadable{"keychain passphrase unreadable"};
const ErrorKind iosTooOld{"the app needs a newer iOS"};
const ErrorKind sessionGone{"ipatool: sign-in gone"};
const ErrorKind notOwned{"ipatool: license is required"};
const ErrorKind appNotFound{"ipatool: app not found"};
const ErrorKind removedApp{"ipatool: app removed from the App Store"};
const ErrorKind storefront{"ipatool: storefront unknown"};
const ErrorKind appleUnanswered{"ipatool: no usable answer from Apple"};
const ErrorKind fileUnavailable{"ipatool: Apple did not hand out the file"};
const ErrorKind network{"ipatool: network failure"};
const ErrorKind rateLimited{"ipatool: rate limited"};
const ErrorKind accountLocked{"ipatool: account locked"};
const ErrorKind appleRefused{"ipatool: request refused"};
const ErrorKind emulationTimedOut{"ipatool: emulation timed out"};
const ErrorKind paidApp{"ipatool: paid app"};
const ErrorKind cookiesUnreadable{"ipatool: cookies unreadable"};
const ErrorKind toolTooOld{"ipatool: unknown command"};
const ErrorKind toolFailed{"ipatool: failed"};
}  // namespace errors

Error iosTooOld(IOSNeed need) {
  std::string text = "app needs iOS " + need.Min + ", the phone has " + need.Phone;
  return Error::ofKind(errors::iosTooOld, text, Error::withPayload(text, std::move(need)));
}

Error installError(InstallError e) {
  std::string text = e.text();
  return Error::withPayload(std::move(text), std::move(e));
}

}  // namespace kelvane
