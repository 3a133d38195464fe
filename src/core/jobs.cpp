#include "jobs.h"

namespace kelvane {

std::string_view jobKindName(JobKind kind) {
  switch (kind) {
    case JobKind::setup: return "setup";
    case JobKind::download: return "download";
    case JobKind::install: return "install";
  }
  return "";
}

std::string_view jobStageName(JobStage stage) {
  switch (stage) {
    case JobStage::queued: return "queued";
    case JobStage::ipatool: return "ipatool";
    case JobStage::appleDownload: return "apple-download";
    case JobStage::appleVerify: return "apple-verify";
    case JobStage::appleExtract: return "apple-extract";
    case JobStage::appleInstall: return "apple-install";
    case JobStage::appleService: return "apple-service";
    case JobStage::download: return "download";
    case JobStage::finish: return "finish";
    case JobStage::connect: return "connect";
    case JobStage::upload: return "upload";
    case JobStage::install: return "install";
    case JobStage::done: return "done";
    case JobStage::cancelled: return "canceled";  // the page's spelling
  }
  return "";
}

std::int64_t RateMeter::add(std::int64_t bytes, Clock::time_point at) {
  // A count that went down (a new transfer, a file replaced) starts the measure afresh.
  if (!samples_.empty() && bytes < samples_.back().second) samples_.clear();
  samples_.emplace_back(at, bytes);
  // Keeps one sample older than the window, so that the span covers it whole.
  while (samples_.size() > 2 && at - samples_[1].first >= kWindow) samples_.pop_front();
  const auto& [t0, b0] = samples_.front();
  auto span = std::chrono::duration<double>(at - t0).count();
  if (span < 1.0) return 0;
  return static_cast<std::int64_t>((bytes - b0) / span);
}

void markCancelled(Job& job) {
  job.Done = true;
  job.Canceled = true;
  job.Stage = JobStage::cancelled;
}

}  // namespace kelvane
