// Self-update. The maker's service describes its newest release in a signed document; a newer
// one is offered on the page, and on the user's press the new executable is downloaded, held
// against the signed SHA-256, put in place of the running one (which is kept aside under
// ".old") and started by the main loop's restart. Nothing is installed without that press, and
// nothing that does not match the signed digest is ever put in place.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/cancel.h"
#include "core/error.h"
#include "core/tasks.h"

namespace kelvane::net {
class HttpClient;
}

namespace kelvane::service {

class ServiceClient;

// Release decoding (update_release.cpp).

// The signed payload of "/update".
struct Release {
  std::int64_t At = 0;        // "at": issue stamp, not used
  std::string Version;        // "version": X.Y.Z
  std::string WindowsSHA256;  // "windows_sha256": 64 hex, either case
  std::string LinuxSHA256;    // "linux_sha256": the Linux build's digest; empty when it has none
};

// The release payload; members of the wrong type fail, missing ones stay empty.
[[nodiscard]] Result<Release> decodeRelease(std::string_view payload);

// The release in a signed "/update" answer: the envelope checked with the service's key.
[[nodiscard]] Result<Release> verifyRelease(std::string_view publicKey, std::string_view body);

// 64 hexadecimal characters of either case (32 bytes).
bool isSHA256Hex(std::string_view text);

// What this build downloads for a release: the address and the signed digest of its own
// executable. The Windows build takes "windows_sha256" at the download address; a Linux x86-64
// build takes "linux_sha256" at the same address with "kelvane-linux-x86_64" in place of
// "Kelvane.exe". Nothing when the release has no build for this system.
struct Installable {
  std::string url;
  std::string sha256;
};
std::optional<Installable> installableFor(const Release& r, std::string_view downloadURL, std::string_view os,
                                          std::string_view arch);

// The download (update_download.cpp).

// At most 256 MiB is a release (a release build is a few MiB, the sanitizer build that the
// update test serves as one is past 128); one byte more is read to tell a larger answer apart.
inline constexpr std::int64_t kMaxExecutable = 256ll << 20;

// Progress of a download in percent (0..100), reported when the answer announced its size.
using PercentFunc = std::function<void(int)>;

// One GET of `url` through `client` into `file` (mode 0755, replacing one there). The body
// goes to a part file beside it (net::download) that becomes `file` only once it is complete
// and matches `sha256` (letter case aside); after a failure neither is there. Fails with
// "HTTP <status>" for another status, updateNoAccess when the file cannot be made, updateMismatch
// when more than 256 MiB arrives or the digest differs, and the transfer's own error otherwise.
[[nodiscard]] Status fetchOnce(const net::HttpClient& client, const Cancel& cancel, const std::string& url,
                               const std::string& userAgent, const std::filesystem::path& file, std::string_view sha256,
                               const PercentFunc& progress);

// fetchOnce through each client in turn (the proxied one, then a direct one) within one time
// limit. A mismatch or no access ends it at once; any other failure is logged as
// "update download: ..." and the next client tries. When all fail: updateUnreachable.
[[nodiscard]] Status fetchVerified(const std::vector<const net::HttpClient*>& clients, const Cancel& cancel,
                                   const std::string& url, const std::string& userAgent,
                                   const std::filesystem::path& file, std::string_view sha256,
                                   const PercentFunc& progress);

// The exe swap (exe_swap.cpp).

// The executable's name with ".new" or ".old" appended.
std::filesystem::path withSuffix(const std::filesystem::path& exe, std::string_view suffix);

// Puts `fresh` in place of `exe`, keeping the old one as exe + ".old"; on failure the old one
// is put back (or, if even that fails, stays under ".old", logged). Fails with updateNoAccess.
[[nodiscard]] Status swapExe(const std::filesystem::path& exe, const std::filesystem::path& fresh);

// Removes exe + ".old", retrying every `every` for at most `limit` while the previous process
// may still hold it. True when it is gone (or never was there).
bool removeOldExe(const std::filesystem::path& exe, std::chrono::milliseconds limit = std::chrono::seconds(15),
                  std::chrono::milliseconds every = std::chrono::seconds(1));

// The running executable with its links resolved; nothing when the system does not say.
std::optional<std::filesystem::path> runningExecutable();

// In a process started by the restart: removes the ".old" file beside this executable.
void removeOwnOldExe();

// The environment for the new executable: ours, with KELVANE_UPDATED=1.
std::vector<std::string> restartEnvironment(std::vector<std::string> current);

// The updater (updater.cpp).

// Where a self-update stands.
enum class UpdateStage {
  idle,      // none runs (one may have failed: UpdateState::Error)
  download,  // the new executable is being downloaded and put in place
  restart,   // it is in place and the program should restart
};

// A copy of the updater's state for the page.
struct UpdateState {
  std::string Version;  // on offer
  bool Auto = false;    // the program can install it itself
  UpdateStage Stage = UpdateStage::idle;
  int Pct = 0;
  std::string Error;  // the message of the last failed attempt
};

struct UpdaterOptions {
  std::string downloadURL;  // empty: no release is ever offered
  std::string version;      // the program's own version
  std::string os;           // platform::name()
  std::string arch;         // platform::arch()
  // The running executable with its links resolved; empty: found when a download starts.
  std::filesystem::path exe;
  // The clients of the two download attempts, in order; empty: the program's default client
  // (with its proxy rule), then one that never uses a proxy.
  std::vector<const net::HttpClient*> clients;
  std::chrono::seconds downloadLimit{1200};
};

// The program's own options: the build's download address (KELVANE_UPDATE_URL replaces it at
// run time, for tests against a local server), version and system.
UpdaterOptions programUpdaterOptions();

// The offer and the self-update progress of the program, guarded by the state lock, which is
// never held during network or file work.
class Updater {
 public:
  Updater(App& app, UpdaterOptions options);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Offers `r` when it is newer than this program, no update is running and its Windows
  // digest is well formed; an error of an earlier attempt stays visible.
  void useRelease(const Release& r) EXCLUDES(stateMu);
  // A copy of the state while a version is on offer.
  std::optional<UpdateState> updateStatus() EXCLUDES(stateMu);
  // The user's press: refused without an installable release (updateNotFound) and while jobs
  // or an installation run (updateBusy); a second press while one runs does nothing.
  [[nodiscard]] Status startUpdate() EXCLUDES(stateMu);
  // The new executable is in place and the program should restart.
  bool restartWanted() EXCLUDES(stateMu);
  // Starts the new executable at the running path with KELVANE_UPDATED=1, without waiting.
  [[nodiscard]] Status startNewExe() EXCLUDES(stateMu);

  // False without a download address: then no release is ever offered.
  bool offersUpdates() const { return !options_.downloadURL.empty(); }

  // Returns once no download worker runs (tests, and the end of the object).
  void wait() { worker_.wait(); }

 private:
  void work(Installable what) EXCLUDES(stateMu);

  App& app_;
  const UpdaterOptions options_;
  std::optional<Release> release_ GUARDED_BY(stateMu);
  std::optional<Installable> installable_ GUARDED_BY(stateMu);
  UpdateState upd_ GUARDED_BY(stateMu);
  std::filesystem::path swapped_ GUARDED_BY(stateMu);  // the executable that the worker replaced
  TaskGroup worker_;
};

// The check for releases (update_loop.cpp).

struct UpdateLoopTimings {
  std::chrono::milliseconds afterSuccess = std::chrono::hours(6);
  std::chrono::milliseconds afterError = std::chrono::minutes(30);
};

// Asks the service for "/update" at once and then every 6 hours (30 minutes after a failure,
// which is only logged) and offers what it verifies, until `stop` ends. Makes no request at all
// without a service or a download address.
void updateLoop(Updater& updater, ServiceClient& client, const Cancel& stop, const UpdateLoopTimings& timings = {});

}  // namespace kelvane::service
