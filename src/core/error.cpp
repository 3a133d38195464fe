/*
 * Builds errors as chains of shared, immutable nodes, each holding a text, an optional kind, an
 * optional payload and a link to its cause's node, so wrapping never copies the cause. is(),
 * code() and find<T>() walk that chain from the outermost node inward. The sentinel kinds are
 * defined once here and matched by code. iosTooOld and installError put a kind node over a payload
 * node.
 */
#include "error.h"

#include "update_errors.h"

namespace kelvane {

// A plain error with no kind, so code() is unknown unless a cause further down has one.
Error::Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), nullptr, {}, nullptr})) {}

Error::Error(const ErrorKind& kind) : node_(std::make_shared<Node>(Node{kind.text, &kind, {}, nullptr})) {}

// The text passes through the string constructor and is then copied into a new node that also
// links the cause's node.
Error Error::wrap(std::string text, const Error& cause) {
  Error e(std::move(text));
  e.node_ = std::make_shared<Node>(Node{e.node_->text, nullptr, {}, cause.node_});
  return e;
}

// Says the cause's text unchanged but puts `kind` outermost, so code() returns `kind` even when
// the cause has a different one.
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

// With the prefix "download: " on a timedOut error, the text is "download: context deadline
// exceeded (timeout)". The outer node has no kind, so code() walks to the cause and returns
// timedOut.
Error Error::prefixed(std::string_view prefix, const Error& cause) {
  return wrap(std::string(prefix) + cause.text(), cause);
}

// Compares codes rather than addresses, so any ErrorKind with the same code matches. The walk
// covers every node, not only the first one that has a kind.
bool Error::is(const ErrorKind& kind) const {
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n->kind && n->kind->code == kind.code) return true;
  return false;
}

// Only the first node that has a kind counts: ofKind(badPassword, ...) wrapping a timedOut error
// reports badPassword.
ErrorCode Error::code() const {
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n->kind) return n->kind->code;
  return ErrorCode::unknown;
}

namespace errors {
// A refusal always says a text of its own; this one is never shown.
const ErrorKind refused{ErrorCode::refused, "refused"};
const ErrorKind noUsbmuxd{ErrorCode::noUsbmuxd, "no_usbmuxd"};
const ErrorKind noDevice{ErrorCode::noDevice, "no_device"};
const ErrorKind notPaired{ErrorCode::notPaired, "not_paired"};
const ErrorKind notTrusted{ErrorCode::notTrusted, "not_trusted"};
const ErrorKind locked{ErrorCode::locked, "locked"};
const ErrorKind badPassword{ErrorCode::badPassword, "bad password"};
const ErrorKind needCode{ErrorCode::needCode, "2FA code is required"};
const ErrorKind codeRejected{ErrorCode::codeRejected, "2FA code rejected"};
const ErrorKind cancelled{ErrorCode::cancelled, "context canceled"};
const ErrorKind timedOut{ErrorCode::timedOut, "context deadline exceeded (timeout)"};
const ErrorKind updateNotFound{ErrorCode::updateNotFound, "no release to install"};
const ErrorKind updateBusy{ErrorCode::updateBusy, "downloads or installations are running"};
const ErrorKind updateMismatch{ErrorCode::updateMismatch, "the downloaded file does not match the signed release"};
const ErrorKind updateNoAccess{ErrorCode::updateNoAccess, "no access to the program's folder"};
const ErrorKind updateUnreachable{ErrorCode::updateUnreachable, "both download attempts failed"};
const ErrorKind profileNotFound{ErrorCode::profileNotFound, "profile not found"};
const ErrorKind deviceLink{ErrorCode::deviceLink, "device link broken"};
const ErrorKind keyUnreadable{ErrorCode::keyUnreadable, "keychain passphrase unreadable"};
const ErrorKind iosTooOld{ErrorCode::iosTooOld, "the app needs a newer iOS"};
const ErrorKind installRefused{ErrorCode::installRefused, "the phone refused the installation"};
const ErrorKind installNeedsNewerOS{ErrorCode::installNeedsNewerOS, "the phone's iOS is too old for the app"};
const ErrorKind installUnpackFailed{ErrorCode::installUnpackFailed, "the phone could not unpack the app"};
const ErrorKind installVerifyFailed{ErrorCode::installVerifyFailed, "the phone refused the app's signature"};
const ErrorKind sessionGone{ErrorCode::sessionGone, "ipatool: sign-in gone"};
const ErrorKind notOwned{ErrorCode::notOwned, "ipatool: license is required"};
const ErrorKind appNotFound{ErrorCode::appNotFound, "ipatool: app not found"};
const ErrorKind removedApp{ErrorCode::removedApp, "ipatool: app removed from the App Store"};
const ErrorKind storefront{ErrorCode::storefront, "ipatool: storefront unknown"};
const ErrorKind appleUnanswered{ErrorCode::appleUnanswered, "ipatool: no usable answer from Apple"};
const ErrorKind fileUnavailable{ErrorCode::fileUnavailable, "ipatool: Apple did not hand out the file"};
const ErrorKind network{ErrorCode::network, "ipatool: network failure"};
const ErrorKind rateLimited{ErrorCode::rateLimited, "ipatool: rate limited"};
const ErrorKind accountLocked{ErrorCode::accountLocked, "ipatool: account locked"};
const ErrorKind appleRefused{ErrorCode::appleRefused, "ipatool: request refused"};
const ErrorKind emulationTimedOut{ErrorCode::emulationTimedOut, "ipatool: emulation timed out"};
const ErrorKind paidApp{ErrorCode::paidApp, "ipatool: paid app"};
const ErrorKind cookiesUnreadable{ErrorCode::cookiesUnreadable, "ipatool: cookies unreadable"};
const ErrorKind toolTooOld{ErrorCode::toolTooOld, "ipatool: unknown command"};
const ErrorKind toolFailed{ErrorCode::toolFailed, "ipatool: failed"};
}  // namespace errors

// Builds two nodes: the outer one carries the kind and the inner one the same text with the
// IOSNeed payload, so is(iosTooOld) and find<IOSNeed>() both succeed. With Min "17.0" and Phone
// "16.4" the text reads "app needs iOS 17.0, the phone has 16.4".
Error iosTooOld(IOSNeed need) {
  std::string text = "app needs iOS " + need.Min + ", the phone has " + need.Phone;
  return Error::ofKind(errors::iosTooOld, text, Error::withPayload(text, std::move(need)));
}

// Has the same two-node shape as iosTooOld. The text is the phone's code alone when Desc is empty,
// else "Code: Desc".
Error installError(const ErrorKind& kind, InstallError e) {
  std::string text = e.text();
  return Error::ofKind(kind, text, Error::withPayload(text, std::move(e)));
}

}  // namespace kelvane
