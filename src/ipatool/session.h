// Running ipatool for one profile: its own home folder (so each Apple ID keeps its own
// sign-in), the keychain passphrase, the proxy of the moment, and the recovery rules that keep
// sign-ins usable: Apple's passing failures are retried, a proxy that fails at the network
// level is dropped for a second attempt, a cookie file ipatool can no longer read is set
// aside, and a profile whose sign-in is gone runs nothing until it signs in again. What a run
// came to is decided by the classifier (classify.h) alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/error.h"
#include "ipatool/lines.h"
#include "ipatool/manager.h"
#include "net/proxy.h"

namespace kelvane::ipatool {

struct IpaRun {
  IpaResult result;
  std::optional<Error> err;
};

struct RunTimings {
  std::vector<std::chrono::milliseconds> retryDelays{std::chrono::seconds(5), std::chrono::seconds(20),
                                                     std::chrono::seconds(60)};
  // Apple not handing out a file is tried once more, after this long.
  std::chrono::milliseconds fileRetryDelay = std::chrono::seconds(20);
  std::chrono::milliseconds proxyProbe = net::kProxyProbe;
  std::chrono::milliseconds abandonAfter = std::chrono::seconds(3);  // streams after a kill or exit
};

struct Account {
  std::string Name;
  std::string Email;
};

struct OwnedApp {
  std::int64_t ID = 0;
  std::string BundleID;
  std::string Name;
  std::string Version;
  std::string Date;
  std::string Icon;
};

// One version of an app as get-version-metadata tells it.
struct VersionMeta {
  std::string ID;       // the external version id
  std::string Version;  // the display version ("2.1"); empty when Apple gave none
  std::string Date;     // the release date, "YYYY-MM-DD"; empty when Apple gave none
};

struct PurchasePage {
  std::vector<OwnedApp> apps;
  std::int64_t total = 0;
};

// The file in a profile's home that says its sign-in is gone: while it is there, no ipatool
// command but a sign-in runs for the profile, so that a saved password is not offered to Apple
// again and again (each offer may send a code to the user's devices or lock the Apple ID).
inline constexpr const char* kSignInExpiredFile = "signin-expired";

struct Session {
  Ipatool* tool = nullptr;
  std::filesystem::path home;
  RunTimings timings;

  // One command with the retries of Apple's passing failures.
  IpaRun run(const Cancel& cancel, const std::vector<std::string>& args) const;
  // One attempt, with the cookie repair and the direct fallback; nothing runs while the
  // profile's sign-in is marked gone (but a sign-in), and the mark follows the outcome.
  IpaRun runOnce(const Cancel& cancel, const std::vector<std::string>& args) const;
  // One process through `proxy` (empty: none).
  IpaRun runVia(const Cancel& cancel, const std::string& proxy, const std::vector<std::string>& args) const;

  // The store operations. login fails with errors::needCode when Apple asks for a two-factor
  // code and with errors::badPassword when the e-mail or password is rejected.
  [[nodiscard]] Result<Account> login(const Cancel& cancel, const std::string& email, const std::string& password,
                                      const std::string& code) const;
  [[nodiscard]] Result<Account> info(const Cancel& cancel) const;
  [[nodiscard]] Result<PurchasePage> purchases(const Cancel& cancel, int page, int limit) const;
  // The app's external version ids, oldest first, as Apple lists them.
  [[nodiscard]] Result<std::vector<std::string>> listVersions(const Cancel& cancel, std::int64_t appID) const;
  // The display version and release date of one external version id.
  [[nodiscard]] Result<VersionMeta> versionMeta(const Cancel& cancel, std::int64_t appID,
                                                const std::string& versionID) const;
  // Downloads the app to `output` (its path, which ipatool must confirm): the version named by
  // its external id, or else the current one. An app that this ipatool cannot fetch because
  // the store no longer lists it is tried once more by its newest external version id.
  [[nodiscard]] Result<std::string> download(const Cancel& cancel, std::int64_t appID, const std::string& output,
                                             const std::string& versionID = "") const;

  // The version of the ipatool in use ("2.6.0"; empty when unknown), for messages that name it.
  std::string toolVersion(const Cancel& cancel) const;

 private:
  // Sets or lifts the mark of a sign-in gone after a run.
  void noteSignIn(const std::vector<std::string>& args, const IpaRun& run) const;
};

// How the store operations read ipatool's output.
[[nodiscard]] Result<Account> readLogin(const IpaRun& run);
[[nodiscard]] Result<Account> readInfo(const IpaRun& run);
[[nodiscard]] Result<PurchasePage> readPurchases(const IpaRun& run);
[[nodiscard]] Result<std::vector<std::string>> readVersions(const IpaRun& run);
[[nodiscard]] Result<VersionMeta> readVersionMeta(const IpaRun& run, const std::string& versionID);
[[nodiscard]] Result<std::string> readDownload(const IpaRun& run, const std::string& requested);

// A duration as compact text for log lines: "500ms", "5s", "1.5s", "1m0s", "1h2m3s".
std::string durationText(std::chrono::milliseconds d);

}  // namespace kelvane::ipatool
