// Long operations report to the page through jobs: small records in the job list of App.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cancel.h"

namespace kelvane {

inline constexpr std::size_t kMaxJobs = 30;

struct Job {
  std::int64_t ID = 0;
  std::string Kind;   // "setup", "download" or "install"
  std::string Title;
  std::string Stage = "queued";
  std::int64_t Pct = -1;
  std::int64_t Bytes = 0;
  bool Done = false;
  std::string Error;
  std::string File;
  std::string Account;  // masked
  std::string Note;
  std::string Profile;  // never sent to the page
  std::int64_t AppID = 0;  // never sent to the page
  std::int64_t Started = 0;
  bool Canceled = false;
  std::optional<Cancel> cancel;  // a download's cancellation; never sent to the page
};

// Shared by the list and the job's worker until both let go.
using JobRef = std::shared_ptr<Job>;

// The job as the page reads it: fields in order, empty optional fields left out.
nlohmann::ordered_json jobJSON(const Job& j);

}  // namespace kelvane
