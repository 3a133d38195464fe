// Downloading one app's IPA for an Apple ID through ipatool into the library, as a "download"
// job: one at a time per profile (its ipatool turn), progress by bytes, cancellation that leaves
// no partial file, and a name that records the app, its id and whose account it came from.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/app.h"
#include "core/cancel.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/tasks.h"
#include "library.h"

namespace kelvane::library {

// The profile a download works for, copied when the download is accepted.
struct DownloadProfile {
  std::string id;
  std::string email;
};

// Which version a download asks for: the current one, one named by its external id, or the
// newest whose minimum iOS the phone (`phoneIOS`) meets, found by trying versions.
struct DownloadChoice {
  std::string version;
  bool fit = false;
  std::string phoneIOS;
};

struct DownloadHooks {
  // Runs ipatool's download for the profile's home into `output`; the path it wrote.
  std::function<Result<std::string>(const Cancel&, const std::string& profileID, std::int64_t appID,
                                    const std::string& output)>
      fetch;
  // The same for one version, named by its external id.
  std::function<Result<std::string>(const Cancel&, const std::string& profileID, std::int64_t appID,
                                    const std::string& output, const std::string& versionID)>
      fetchVersion;
  // The app's external version ids, oldest first; and one version's display version (both
  // called in the profile's turn, which the download holds).
  std::function<Result<std::vector<std::string>>(const Cancel&, const std::string& profileID, std::int64_t appID)>
      versionIds;
  std::function<std::string(const Cancel&, const std::string& profileID, std::int64_t appID,
                            const std::string& versionID)>
      displayVersion;
  // After every download, so that an error saying the sign-in is gone signs the profile out.
  std::function<void(const std::string& profileID, const std::optional<Error>& err)> sessionLost;
  // Hands a finished file to the installer when the user asked for installing.
  std::function<void(const JobRef& job, const std::filesystem::path& path)> installDownloaded;
  // The IPA's display name (empty when it has none or cannot be read).
  std::function<std::string(const std::filesystem::path&)> displayName;
  // The app's current file size in bytes from the App Store's listing, 0 when unknown. Asked
  // while the transfer runs; unset: progress by bytes only.
  std::function<std::int64_t(const Cancel&, std::int64_t appID)> fileSize;
};

struct DownloadTimings {
  std::chrono::milliseconds limit = std::chrono::hours(1);  // the whole job, queueing included
  std::chrono::milliseconds progressEvery = std::chrono::milliseconds(500);
  // A transfer that receives no byte for this long has stalled and is ended, rather than
  // showing the same count until the job's limit.
  std::chrono::milliseconds stall = std::chrono::minutes(5);
};

// Bytes received so far for an output path: "<P>.tmp" plus the pieces in
// "<P>.tmp.ipatool-parts" (missing ones count 0).
std::int64_t downloadedBytes(const std::filesystem::path& output);
// The name part of the incoming file for a job title: cleaned, "app" for a title "ID …" or
// an empty result, cut to 60 code points.
std::string downloadNamePart(std::string_view title);

class Downloads {
 public:
  Downloads(App& app, Library& library, DownloadHooks hooks, DownloadTimings timings = {});
  // Cancels running downloads and waits for their workers.
  ~Downloads();
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;

  // The checks that need the job list and the library, then runDownload, as one step: a second
  // request for the same app sees the first one's job. Refused (errors::refused, in the words
  // the page shows) when the app is being downloaded or is in the library already.
  // A download of a chosen version, or one that searches for a fitting version, replaces the
  // file of the app that the library holds for the account (the page has asked first).
  [[nodiscard]] Status startDownload(std::int64_t appID, const std::string& name, bool install,
                                     const DownloadProfile& p, const DownloadChoice& choice = {})
      EXCLUDES(startMu_, stateMu);
  // Adds the job and starts its worker; returns at once.
  JobRef runDownload(std::int64_t appID, const std::string& name, bool install, const DownloadProfile& p,
                     const DownloadChoice& choice = {}) EXCLUDES(stateMu);
  // Returns once no worker runs.
  void waitForTasks();

  std::filesystem::path incomingDir() const { return app_.libDir / "incoming"; }

 private:
  void work(const JobRef& job, std::int64_t appID, bool install, const DownloadProfile& p, const DownloadChoice& choice,
            const Cancel& stop);
  // The search for the newest version the phone runs: each probe is a download into a name of
  // its own, read and removed unless it is the best fit so far. The chosen file, or the
  // failure; nothing of the others is left behind.
  [[nodiscard]] Result<std::string> fitSearch(const JobRef& job, std::int64_t appID, const DownloadProfile& p,
                                              const DownloadChoice& choice, const std::filesystem::path& output,
                                              const Cancel& stop);
  // Moves the finished file into the library; the library path. `replace`: other files of
  // the same app and account go (a chosen version replaces the one that was there).
  [[nodiscard]] Result<std::filesystem::path> moveIntoLibrary(const JobRef& job, const std::filesystem::path& file,
                                                              std::int64_t appID, const DownloadProfile& p,
                                                              bool replace);

  App& app_;
  Library& library_;
  DownloadHooks hooks_;
  DownloadTimings timings_;
  Cancel life_;
  Mutex startMu_;    // taken before app_.mu: the duplicate checks and the new job are one step
  TaskGroup tasks_;  // last: its tasks use the members above
};

}  // namespace kelvane::library
