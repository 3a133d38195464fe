/*
 * Implements the App record's job list, preferences and small status queries, each taking the
 * state lock itself for a short section. Jobs are shared pointers, so trimming or clearing the
 * list never frees a job that another holder still has. Preferences are read or written on disk
 * outside the lock and swapped in under it.
 */
#include "app.h"

#include "files.h"
#include "messages.h"

namespace kelvane {

std::string_view loginPhaseName(LoginPhase phase) {
  switch (phase) {
    case LoginPhase::idle: return "idle";
    case LoginPhase::working: return "working";
    case LoginPhase::needCode: return "need_code";
    case LoginPhase::error: return "error";
  }
  // Reached only for a value outside the enum; the page then sees idle.
  return "idle";
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

App::App(Folders folders)
    : dataDir(std::move(folders.dataDir)), outDir(std::move(folders.outDir)), libDir(std::move(folders.libDir)) {}

JobRef App::addJob(JobKind kind, const std::string& title) {
  auto job = std::make_shared<Job>();
  job->Kind = kind;
  job->Title = title;
  job->Started = unixNow();
  StateLock lock(*this);
  // The id is taken under the lock, so ids rise in the order jobs enter the list.
  job->ID = ++nextID;
  jobs.push_back(job);
  // Once the list grows past kMaxJobs, the oldest are dropped so that the newest kMaxJobs remain.
  if (jobs.size() > kMaxJobs) jobs.erase(jobs.begin(), jobs.end() - kMaxJobs);
  return job;
}

void App::update(const JobRef& job, const std::function<void(Job&)>& change) {
  StateLock lock(*this);
  change(*job);
}

Status App::cancelJob(std::int64_t id) {
  StateLock lock(*this);
  for (const auto& j : jobs) {
    if (j->ID != id || j->Kind != JobKind::download) continue;
    // A finished download, like an unknown id or a job of another kind, counts as success.
    if (j->Done) return {};
    if (!j->cancel) return fail(jobmsg::kDownloadFinished);
    j->cancel->cancel();
    markCancelled(*j);
    return {};
  }
  return {};
}

void App::clearJobs() {
  StateLock lock(*this);
  // Unfinished jobs and setup jobs stay in the list.
  std::erase_if(jobs, [](const JobRef& j) { return j->Done && j->Kind != JobKind::setup; });
}

bool App::busy() {
  StateLock lock(*this);
  if (installing) return true;
  for (const auto& j : jobs)
    if (!j->Done) return true;
  return false;
}

bool App::closedByUser() {
  StateLock lock(*this);
  return closedAt && Clock::now() - *closedAt > std::chrono::seconds(3) && !installing;
}

void App::loadPrefs() {
  Prefs p = readPrefs(dataDir / "settings.json");
  StateLock lock(*this);
  prefs = p;
}

Status App::setPrefs(const Prefs& p) {
  // A choice that the next start would not find is not taken: the page would show it now and
  // lose it silently later. The write happens outside mu, so a slow disk never holds up a poll.
  MutexLock writer(prefsMu);
  if (auto st = writeFileAtomic(dataDir / "settings.json", encodePrefs(p)); !st) return st;
  StateLock lock(*this);
  prefs = p;
  return {};
}

std::vector<Job> App::jobsSnapshotLocked() const {
  std::vector<Job> out;
  out.reserve(jobs.size());
  for (const auto& j : jobs) out.push_back(*j);
  return out;
}

}  // namespace kelvane
