// ipatool's own texts, release by release, against the kind each must come to. The texts are
// those the tool's source prints at the named releases (and its issue threads show users
// meeting); a new release's text belongs in this table first.
#include <gtest/gtest.h>

#include "ipatool/classify.h"

namespace kelvane::ipatool {
namespace {

// One table row: the release is used only in failure messages, while command, codeGiven and text
// are what classifyText receives.
struct TextCase {
  const char* release;
  const char* command;
  // Whether the run supplied a two-factor code; with auth login the same text can come to a
  // different kind, for example "auth code is required" becomes codeRejected with a code, while a
  // store command without one gets sessionGone.
  bool codeGiven;
  const char* text;
  const ErrorKind* want;  // nullptr: no kind, the text is shown as it is
};

TEST(Classify, EveryKnownTextComesToItsKind) {
  // The kind depends on the command and on codeGiven as well as on the text: "Your Apple ID or
  // password was entered incorrectly." is badPassword for auth login without a code, codeRejected
  // with one, and sessionGone for download.
  const TextCase cases[] = {
      // The app is gone from the store: 2.6.0, then later builds with the storefront before it.
      {"2.6.0", "download", false,
       "failed to resolve latest iOS version for redownload: platform version lookup returned no app",
       &errors::removedApp},
      {"2.6.1", "download", false,
       "failed to resolve latest iOS version for redownload: app 1 in storefront US (catalogs: iphone): platform "
       "version lookup returned no app",
       &errors::removedApp},
      {"2.6.1", "list-versions", false,
       "app 1 in storefront US (catalogs: iphone): platform version lookup returned no offers", &errors::removedApp},
      // A renewal that meets a code request, in a store command and in a sign-in.
      {"2.6.0", "list-versions", false, "auth code is required", &errors::sessionGone},
      {"2.6.0", "download", false, "failed to login: auth code is required", &errors::sessionGone},
      {"2.6.0", "auth login", true, "auth code is required", &errors::codeRejected},
      // Wrong passwords, and codes that did not do.
      {"2.1.4", "auth login", false, "Your Apple ID or password was entered incorrectly.", &errors::badPassword},
      {"2.4.0", "auth login", false, "Check the account information you entered and try again.", &errors::badPassword},
      {"2.4.0", "auth login", false, "Did you forget your password?", &errors::badPassword},
      {"2.4.0", "auth login", true, "Check the account information you entered and try again.", &errors::codeRejected},
      {"2.1.4", "auth login", true, "Your Apple ID or password was entered incorrectly.", &errors::codeRejected},
      {"2.3.1", "auth login", true, "something went wrong", &errors::codeRejected},
      {"2.3.1", "auth login", false, "something went wrong", nullptr},
      {"2.1.4", "auth login", true, "MZFinance.BadLogin.Configurator_message: verification code rejected",
       &errors::codeRejected},
      // Apple's empty sign-in answers (2.4.x) and the file it did not hand out (2.5.x).
      {"2.4.0", "auth login", false, "unexpected response from Apple (HTTP 204)", &errors::appleUnanswered},
      {"2.4.0", "auth login", false, "unexpected response from Apple (HTTP 503)", &errors::appleUnanswered},
      {"2.4.0", "auth login", false, "apple returned no usable authentication response", &errors::appleUnanswered},
      {"2.5.0", "download", false,
       "failed to send redownload request: unexpected response from Apple (HTTP 500): empty or non-plist body",
       &errors::fileUnavailable},
      {"2.5.0", "download", false, "invalid response", &errors::fileUnavailable},
      {"2.1.4", "download", false, "failed to get storefront header: header not found", &errors::storefront},
      // Network failures, on Linux and on Windows.
      {"2.6.0", "download", false,
       "failed to send http request: Post \"https://p25-buy.itunes.apple.com/x\": read tcp "
       "10.0.0.2:50123->1.2.3.4:443: "
       "wsarecv: An existing connection was forcibly closed by the remote host.",
       &errors::network},
      {"2.6.0", "list-purchases", false, "write tcp: wsasend: An established connection was aborted by the software",
       &errors::network},
      {"2.1.4", "auth info", false,
       "failed to get bag: Get \"https://init.itunes.apple.com/bag.xml\": dial tcp: lookup "
       "init.itunes.apple.com: no such host",
       &errors::network},
      // A port with "403" in it is still a network failure.
      {"2.6.0", "auth login", false,
       "failed to get bag: failed to send http request: Get \"https://init.itunes.apple.com/"
       "bag.xml\": proxyconnect tcp: dial tcp 127.0.0.1:40363: connect: connection refused",
       &errors::network},
      // The sign-in is gone; licences; the rest of the 2.1 texts.
      {"2.1.4", "auth info", false, "failed to get account: The specified item could not be found in the keyring",
       &errors::sessionGone},
      {"2.1.4", "download", false, "password token is expired", &errors::sessionGone},
      {"2.1.4", "download", false, "Your Apple ID or password was entered incorrectly.", &errors::sessionGone},
      {"2.1.4", "download", false, "license is required", &errors::notOwned},
      {"2.1.4", "download", false, "could not find the app on the App Store", &errors::appNotFound},
      {"2.1.4", "download", false, "only free apps are supported", &errors::paidApp},
      {"2.1.4", "auth login", false, "Your account has been locked for security reasons", &errors::accountLocked},
      {"2.1.4", "auth login", false, "too many attempts", &errors::rateLimited},
      {"2.1.4", "download", false, "request failed with status 403 Forbidden", &errors::appleRefused},
      {"2.1.4", "auth login", false, "emulation timed out", &errors::emulationTimedOut},
      {"2.3.1", "list-purchases", false, "Error: unknown command \"list-purchases\" for \"ipatool\"",
       &errors::toolTooOld},
      {"2.6.0", "download", false, "something new", nullptr},
  };
  for (const auto& c : cases) {
    Error e = classifyText(c.command, c.codeGiven, c.text);
    std::string where = std::string(c.release) + " " + c.command + ": " + c.text;
    // Classifying never rewrites the text: whatever kind is chosen, e.text() is the input
    // unchanged.
    EXPECT_EQ(e.text(), c.text) << where;  // the words stay for the log
    if (c.want) {
      EXPECT_TRUE(e.is(*c.want)) << where;
    } else {
      // Rows with no kind are checked against these four kinds only, so for example "something
      // went wrong" without a code must not fall to toolFailed.
      for (const ErrorKind* k : {&errors::sessionGone, &errors::network, &errors::codeRejected, &errors::toolFailed})
        EXPECT_FALSE(e.is(*k)) << where;
    }
  }
}

TEST(Classify, HowARunEndedDecidesWhenItPrintedNoError) {
  // Builds an IpaResult from standard output and standard error: decodeLines turns both into
  // lines, and text keeps standard error alone.
  auto lines = [](std::string out, std::string err = "") {
    IpaResult r;
    r.lines = decodeLines(out, err);
    r.text = err;
    return r;
  };
  IpaResult none;
  // Standard output has a JSON error and standard error a panic; the expected notOwned shows the
  // JSON error deciding the kind ahead of the panic and the exit status.
  IpaResult jsonError = lines(R"({"level":"error","error":"license is required","success":false})"
                              "\n",
                              "panic: something else\n");
  // An info line asking for a code, with no childFailure: the run exits 0 and is still an error,
  // needCode, or codeRejected when a code was given.
  IpaResult codeAsked = lines(R"({"level":"info","message":"2FA code is required; run the command again"})"
                              "\n");
  // A plain, non-JSON line on standard error; its unknown-command text comes to toolTooOld.
  IpaResult cobra =
      lines("", "Error: unknown command \"list-purchases\" for \"ipatool\"\nRun 'ipatool --help' for usage.\n");
  // The panic names the cookie file, which gives cookiesUnreadable rather than toolFailed.
  IpaResult panic = lines("", "panic: cannot load cookies: invalid character 'x'\n\ngoroutine 1 [running]:\n");
  // A message that matches no known text; with exit status 2 it falls to toolFailed.
  IpaResult gibberish = lines("", "runtime: out of memory\n");

  struct Case {
    const char* what;
    RunFacts facts;
    const ErrorKind* want;  // nullptr: success
  } cases[] = {
      {"a clean exit", {.command = "auth info", .result = &none}, nullptr},
      {"the JSON error wins over standard error and the exit",
       {.command = "download", .result = &jsonError, .childFailure = "exit status 1"},
       &errors::notOwned},
      {"a sign-in that asks for a code exits 0", {.command = "auth login", .result = &codeAsked}, &errors::needCode},
      {"asked again after a code",
       {.command = "auth login", .codeGiven = true, .result = &codeAsked},
       &errors::codeRejected},
      {"an unknown command is a plain line",
       {.command = "list-purchases", .result = &cobra, .childFailure = "exit status 1"},
       &errors::toolTooOld},
      {"a panic over the cookie file",
       {.command = "auth info", .result = &panic, .childFailure = "exit status 2"},
       &errors::cookiesUnreadable},
      {"killed by a signal",
       {.command = "download", .result = &none, .childFailure = "signal: killed"},
       &errors::toolFailed},
      {"exit 1 without a word",
       {.command = "list-purchases", .result = &none, .childFailure = "exit status 1"},
       &errors::toolFailed},
      {"words that mean nothing known",
       {.command = "download", .result = &gibberish, .childFailure = "exit status 2"},
       &errors::toolFailed},
      {"could not start",
       {.command = "auth info", .result = &none, .childFailure = "no such file", .couldNotStart = true},
       &errors::toolFailed},
  };
  // A clean run gives no error; each failure shape gives its kind, and a failure with no usable
  // words, a signal, or a failed start comes to toolFailed.
  for (const auto& c : cases) {
    auto e = classify(c.facts);
    if (!c.want) {
      EXPECT_FALSE(e) << c.what;
      continue;
    }
    // ASSERT returns from the whole test, so a missing error stops the remaining cases as well.
    ASSERT_TRUE(e) << c.what;
    EXPECT_TRUE(e->is(*c.want)) << c.what << ": " << e->text();
  }
}

}  // namespace
}  // namespace kelvane::ipatool
