// Long operations report to the page through jobs: small records in the job list of App.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cancel.h"

namespace kelvane {

inline constexpr std::size_t kMaxJobs = 30;

enum class JobKind { setup, download, install };

// Every step a job can report; the page knows each by its name (jobStageName).
enum class JobStage {
  queued,
  // setup
  ipatool,
  appleDownload,
  appleVerify,
  appleExtract,
  appleInstall,
  appleService,
  // download
  download,
  finish,  // every byte is in; ipatool writes the finished file
  // install
  connect,
  upload,
  install,
  // the end of any job
  done,
  cancelled,
};

// The names the page reads: "setup", "download", "install"; "queued", "apple-download", ….
std::string_view jobKindName(JobKind kind);
std::string_view jobStageName(JobStage stage);

struct Job {
  std::int64_t ID = 0;
  JobKind Kind = JobKind::setup;
  std::string Title;
  JobStage Stage = JobStage::queued;
  std::int64_t Pct = -1;
  std::int64_t Bytes = 0;
  std::int64_t Total = 0;  // the expected size in bytes; 0 when unknown
  std::int64_t Speed = 0;  // bytes a second of late; 0 when unknown
  bool Done = false;
  std::string Error;
  std::string File;
  std::string Account;  // masked
  std::string Note;
  std::string Profile;     // never sent to the page
  std::int64_t AppID = 0;  // the App Store id, when known ("appId")
  // An install refused because the file needs a newer iOS: the iOS it needs ("minIos"), so
  // that the page offers an earlier version of the app.
  std::string MinIOS;
  // What a download was asked for, so that "Повторить" can ask for it again; never sent.
  bool Install = false;
  std::string Version;  // an external version id; empty: the current version
  bool Fit = false;     // the newest version that runs on the phone
  // What a running job is doing within its stage, in the user's words ("step"): the search
  // for a fitting version names the version it tries.
  std::string Step;
  std::int64_t Started = 0;
  bool Canceled = false;
  std::optional<Cancel> cancel;  // a download's cancellation; never sent to the page
};

// A transfer's speed from its running byte counts: bytes a second over the last few seconds,
// so that a pause shows within seconds and one slow sample does not swing the figure.
class RateMeter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kWindow = std::chrono::seconds(5);
  // Records the count at `at`; returns the speed, or 0 before a second's worth of samples.
  std::int64_t add(std::int64_t bytes, Clock::time_point at);

 private:
  std::deque<std::pair<Clock::time_point, std::int64_t>> samples_;
};

// Ends the job as cancelled: done, Canceled, stage cancelled.
void markCancelled(Job& job);

// Shared by the list and the job's worker until both let go.
using JobRef = std::shared_ptr<Job>;

}  // namespace kelvane
