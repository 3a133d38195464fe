// Failures as values. An Error carries its text, an optional kind with a stable code
// (sentinels such as "no_device", cancellation, a refusal), an optional typed payload and the
// error it wraps. Copies are cheap: the chain is shared and immutable.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace kelvane {

// The stable code of each kind, for switches and for tests that name a kind. `unknown` is
// the code of an error that has no kind: its text is all there is to it.
enum class ErrorCode : std::uint8_t {
  unknown = 0,
  // The page's request is refused; the error's text is the message the user reads.
  refused,
  // The device link.
  noUsbmuxd,
  noDevice,
  notPaired,
  notTrusted,
  locked,
  deviceLink,
  iosTooOld,
  installRefused,
  installNeedsNewerOS,
  installUnpackFailed,
  installVerifyFailed,
  // The sign-in and the saved profiles.
  badPassword,
  needCode,
  codeRejected,
  profileNotFound,
  keyUnreadable,
  // The end of any operation that gave up.
  cancelled,
  timedOut,
  // The self-update.
  updateNotFound,
  updateBusy,
  updateMismatch,
  updateNoAccess,
  updateUnreachable,
  // The connection to the background service.
  noCertificate,
  keyMismatch,
  badSignature,
  // What an ipatool run came to.
  sessionGone,
  notOwned,
  appNotFound,
  removedApp,
  storefront,
  appleUnanswered,
  fileUnavailable,
  network,
  rateLimited,
  accountLocked,
  appleRefused,
  emulationTimedOut,
  paidApp,
  cookiesUnreadable,
  toolTooOld,
  toolFailed,
};

// A kind: its code, and the text an Error of that kind says when it has no text of its own.
// The texts keep the words the log has always shown for them.
struct ErrorKind {
  ErrorCode code;
  const char* text;
};

class Error {
 public:
  explicit Error(std::string text);
  // An error of a sentinel kind, saying the kind's text.
  Error(const ErrorKind& kind);  // NOLINT(google-explicit-constructor): sentinels read naturally

  // A new error with its own text that keeps `cause` attached for is() and find().
  static Error wrap(std::string text, const Error& cause);
  // An error of `kind` that says `cause`'s text and keeps it attached.
  static Error ofKind(const ErrorKind& kind, const Error& cause);
  // An error of `kind` with a text of its own, keeping `cause` attached when there is one.
  static Error ofKind(const ErrorKind& kind, std::string text);
  static Error ofKind(const ErrorKind& kind, std::string text, const Error& cause);
  // prefix + cause's text, keeping the cause attached (the common "layer: cause" form).
  static Error prefixed(std::string_view prefix, const Error& cause);
  // An error whose payload is a typed record, found again through find<T>().
  template <class T>
  static Error withPayload(std::string text, T payload) {
    Error e(std::move(text));
    e.node_ = std::make_shared<Node>(Node{e.node_->text, nullptr, std::any(std::move(payload)), nullptr});
    return e;
  }

  const std::string& text() const { return node_->text; }
  // True when this error or any error it wraps is of `kind`.
  bool is(const ErrorKind& kind) const;
  // The code of the outermost kind along the chain; ErrorCode::unknown when none has one.
  ErrorCode code() const;
  // The first payload of type T along the chain, or nullptr.
  template <class T>
  const T* find() const {
    for (const Node* n = node_.get(); n; n = n->cause.get())
      if (const T* p = std::any_cast<T>(&n->payload)) return p;
    return nullptr;
  }

 private:
  struct Node {
    std::string text;
    const ErrorKind* kind;
    std::any payload;
    std::shared_ptr<const Node> cause;
  };
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
// For operations that return nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(const Error& e) { return std::unexpected(e); }
inline std::unexpected<Error> fail(const ErrorKind& k) { return std::unexpected(Error(k)); }

// Sentinels shared by the device link, the sign-in and the messages for the user.
namespace errors {
extern const ErrorKind refused;          // the page's request is refused; the text says why
extern const ErrorKind noUsbmuxd;        // "no_usbmuxd"
extern const ErrorKind noDevice;         // "no_device"
extern const ErrorKind notPaired;        // "not_paired"
extern const ErrorKind notTrusted;       // "not_trusted"
extern const ErrorKind locked;           // "locked"
extern const ErrorKind badPassword;      // "bad password"
extern const ErrorKind needCode;         // the sign-in needs a two-factor code
extern const ErrorKind codeRejected;     // Apple refused the two-factor code that was given
extern const ErrorKind cancelled;        // the operation was cancelled
extern const ErrorKind timedOut;         // the operation ran out of time
extern const ErrorKind profileNotFound;  // no saved profile has the id
extern const ErrorKind deviceLink;       // reading or writing the connection to the phone failed or stalled
extern const ErrorKind keyUnreadable;    // the sign-in keychain's passphrase exists but cannot be read now
extern const ErrorKind iosTooOld;        // the app needs a newer iOS than the phone has (payload IOSNeed)
// The phone refused an installation (payload InstallError); the device link names the kind
// from the phone's own error code.
extern const ErrorKind installRefused;       // for a reason of its own, told by its code
extern const ErrorKind installNeedsNewerOS;  // the phone's iOS is too old for the app
extern const ErrorKind installUnpackFailed;  // the phone could not unpack or inspect the file
extern const ErrorKind installVerifyFailed;  // the app's signature did not pass the phone's check

// What an ipatool run came to. Only the ipatool classifier (src/ipatool/classify.cpp) reads
// ipatool's words; everything else decides by these kinds.
extern const ErrorKind sessionGone;        // the Apple ID must sign in again on this computer
extern const ErrorKind notOwned;           // the account holds no licence for the app
extern const ErrorKind appNotFound;        // no app has that id
extern const ErrorKind removedApp;         // this ipatool cannot fetch an app gone from the App Store
extern const ErrorKind storefront;         // Apple did not say the account's storefront (passing)
extern const ErrorKind appleUnanswered;    // Apple gave no usable answer (passing)
extern const ErrorKind fileUnavailable;    // Apple did not hand out the app's file (passing)
extern const ErrorKind network;            // the network to Apple failed
extern const ErrorKind rateLimited;        // too many attempts
extern const ErrorKind accountLocked;      // Apple locked or disabled the Apple ID
extern const ErrorKind appleRefused;       // Apple refused the request (403)
extern const ErrorKind emulationTimedOut;  // ipatool's request preparation ran out of time
extern const ErrorKind paidApp;            // only free apps can be fetched
extern const ErrorKind cookiesUnreadable;  // ipatool cannot read its cookie file
extern const ErrorKind toolTooOld;         // this ipatool does not know the command
extern const ErrorKind toolFailed;         // ipatool ended without a usable answer
}  // namespace errors

// A refusal of what the page asked for; `message` is what the user reads, as it is.
inline Error refusal(std::string message) { return Error::ofKind(errors::refused, std::move(message)); }
inline std::unexpected<Error> refuse(std::string message) { return std::unexpected(refusal(std::move(message))); }

// The ipatool version an error concerns, for messages that name it.
struct ToolVersion {
  std::string version;  // "2.6.0"; empty when unknown
};

// What an app's file needs of the phone and what the phone has, for the refusal before an
// upload that the phone would refuse after it.
struct IOSNeed {
  std::string App;    // the app's name
  std::string Min;    // MinimumOSVersion of the file
  std::string Phone;  // the phone's ProductVersion
};
Error iosTooOld(IOSNeed need);

// The phone's own installation error ("Error" and "ErrorDescription" of a reply).
struct InstallError {
  std::string Code;
  std::string Desc;
  std::string text() const { return Desc.empty() ? Code : Code + ": " + Desc; }
};
// An error of one of the install kinds above that says `e` and carries it.
Error installError(const ErrorKind& kind, InstallError e);

}  // namespace kelvane
