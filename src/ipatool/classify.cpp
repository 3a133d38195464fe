#include "ipatool/classify.h"

#include <initializer_list>

#include "core/settings.h"
#include "core/text.h"

namespace kelvane::ipatool {

namespace {

bool containsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (auto p : parts)
    if (contains(text, p)) return true;
  return false;
}

// A status code standing alone, not digits inside an address or a port ("dial tcp
// 127.0.0.1:40363" is no refusal by Apple).
bool containsStatus(std::string_view text, std::string_view code) {
  auto part = [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == ':'; };
  for (size_t at = text.find(code); at != std::string_view::npos; at = text.find(code, at + 1)) {
    size_t end = at + code.size();
    if ((at == 0 || !part(text[at - 1])) && (end == text.size() || !part(text[end]))) return true;
  }
  return false;
}

bool isLogin(std::string_view command) { return command == "auth login"; }

// A sign-in's failure that may concern the code as well as the password: Apple answers a wrong
// password with a code request (2.4 and later, ipatool #132, #465), so once a code was given
// neither can be told apart, and the page keeps the code form.
Error loginRejected(bool codeGiven, const std::string& text) {
  return codeGiven ? Error::ofKind(errors::codeRejected, text) : Error::ofKind(errors::badPassword, text);
}

// The words of every release that the store session is gone. "auth code is required" is what a
// store command prints when its saved password no longer signs in without a code (2.6, on a
// renewed token); the others are the 2.1 keychain and token texts.
const std::initializer_list<std::string_view> kSessionGone{"password token",
                                                           "not logged in",
                                                           "failed to get account",
                                                           "sign-in required",
                                                           "could not be found in the keyring",
                                                           "failed to read account"};

// The 2.1 wrong-password texts and those of later releases (#428, #216).
const std::initializer_list<std::string_view> kWrongPassword{
    "incorrect", "password_rejected", "check the account information you entered", "did you forget your password"};

const std::initializer_list<std::string_view> kCodeRejected{"did not complete verification", "code_rejected",
                                                            "2fa verification", "verification code"};

// Network failures as Go prints them on Linux and on Windows (wsarecv, wsasend: 2.x on
// Windows), and the bag and init requests that fail first when the network is down.
const std::initializer_list<std::string_view> kNetwork{
    "round trip", "bag.xml", settings::kItunesInitLabels, "http response to https", "protocol version", "no such host",
    "dial tcp",   "timeout", "connection reset",          "connection refused",     "tls handshake",    "eof",
    "wsarecv",    "wsasend", "forcibly closed",           "network is unreachable"};

}  // namespace

std::string commandOf(const std::vector<std::string>& args) {
  if (args.empty()) return "";
  if (args[0] == "auth" && args.size() > 1) return "auth " + args[1];
  return args[0];
}

Error classifyText(std::string_view command, bool codeGiven, const std::string& text) {
  const std::string t = lowerUnicode(text);
  auto kind = [&](const ErrorKind& k) { return Error::ofKind(k, text); };

  if (contains(t, "auth code is required")) {
    // During a sign-in it asks for a code (a code that was given did not do); elsewhere the
    // saved password met a code request while renewing the token.
    if (isLogin(command)) return codeGiven ? kind(errors::codeRejected) : kind(errors::needCode);
    return kind(errors::sessionGone);
  }
  // 2.6.0 and later fail a redownload of an app the store no longer lists while looking up its
  // newest iOS version (#577, #585); later builds put "app N in storefront XX (catalogs: …): "
  // before the last words, so this comes before the storefront rule.
  if (containsAny(t, {"platform version lookup returned no", "failed to resolve latest ios version"}))
    return kind(errors::removedApp);
  if (contains(t, "license is required")) return kind(errors::notOwned);
  if (containsAny(t, kSessionGone)) return kind(errors::sessionGone);
  if (containsAny(t, kWrongPassword))
    return isLogin(command) ? loginRejected(codeGiven, text) : kind(errors::sessionGone);
  if (isLogin(command) && containsAny(t, kCodeRejected)) return kind(errors::codeRejected);
  // 2.3.x answers a wrong code with these words alone.
  if (isLogin(command) && codeGiven && contains(t, "something went wrong")) return kind(errors::codeRejected);
  if (containsAny(t, {"app not found", "could not find the app"})) return kind(errors::appNotFound);
  if (contains(t, "cannot load cookies")) return kind(errors::cookiesUnreadable);
  if (containsAny(t, {"account is disabled", "account is locked", "has been locked", "has been disabled"}))
    return kind(errors::accountLocked);
  if (containsAny(t, {"rate limited", "too many"})) return kind(errors::rateLimited);
  if (contains(t, "emulation timed out")) return kind(errors::emulationTimedOut);
  if (contains(t, "storefront")) return kind(errors::storefront);
  if (containsStatus(t, "403") || contains(t, "forbidden")) return kind(errors::appleRefused);
  // 2.4.x sign-ins meet empty answers that work on a later try (#530, #584); 2.5.x downloads
  // meet an empty 500 or "invalid response" for a file that comes later (#547, #538).
  if (containsAny(t, {"unexpected response from apple", "invalid response", "no usable authentication",
                      "authentication request failed"}))
    return kind(command == "download" ? errors::fileUnavailable : errors::appleUnanswered);
  if (containsAny(t, {"only free apps", "paid"})) return kind(errors::paidApp);
  if (containsAny(t, kNetwork)) return kind(errors::network);
  // Cobra's answer to a command the release does not have (list-purchases before 2.4).
  if (containsAny(t, {"unknown command", "unknown flag"})) return kind(errors::toolTooOld);
  return Error(text);
}

std::optional<Error> classify(const RunFacts& run) {
  static const IpaResult kNothing;
  const IpaResult& result = run.result ? *run.result : kNothing;
  if (run.couldNotStart) return Error::ofKind(errors::toolFailed, "ipatool: " + run.childFailure);

  // The JSON error comes first: it is what ipatool meant to say.
  if (std::string said = result.errText(); !said.empty()) return classifyText(run.command, run.codeGiven, said);
  if (run.childFailure.empty()) {
    // A sign-in that wants a code says so in an ordinary line and exits 0; asked again after a
    // code was given, the code did not do.
    if (isLogin(run.command) && result.has("2FA code is required"))
      return Error(run.codeGiven ? errors::codeRejected : errors::needCode);
    return std::nullopt;
  }

  // No JSON error: a Go panic, a command-line refusal or a signal. What standard error says
  // still counts (a panic over the cookie file, an unknown command); words that mean nothing
  // known are kept for the log, and the user reads that ipatool failed.
  std::string err = trimSpace(result.text);
  if (!err.empty()) {
    Error read = classifyText(run.command, run.codeGiven, err);
    if (read.is(errors::cookiesUnreadable) || read.is(errors::toolTooOld)) return read;
    return Error::ofKind(errors::toolFailed, "ipatool: " + run.childFailure + ": " + err);
  }
  return Error::ofKind(errors::toolFailed, "ipatool: " + run.childFailure);
}

}  // namespace kelvane::ipatool
