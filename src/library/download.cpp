#include "download.h"

#include <algorithm>
#include <thread>

#include "core/files.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/text.h"
#include "device/ipa_meta.h"
#include "platform/platform.h"

namespace kelvane::library {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxNamePart = 60;

bool idTitle(std::string_view title) { return title.starts_with("ID "); }

// The output path with ipatool's suffix appended to its file name.
fs::path withSuffix(const fs::path& output, const char* suffix) {
  fs::path p = output;
  p += suffix;
  return p;
}

std::string readDisplayName(const fs::path& path) {
  auto meta = device::readIPAMeta(path);
  return meta ? meta->Name : std::string();
}

// The partial files ipatool leaves for an output path.
void removePartials(const fs::path& output) {
  std::error_code ec;
  fs::remove(output, ec);
  fs::remove(withSuffix(output, ".tmp"), ec);
  fs::remove_all(withSuffix(output, ".tmp.ipatool-parts"), ec);
}

}  // namespace

std::int64_t downloadedBytes(const fs::path& output) {
  std::int64_t total = 0;
  std::error_code ec;
  auto size = fs::file_size(withSuffix(output, ".tmp"), ec);
  if (!ec) total += static_cast<std::int64_t>(size);
  for (fs::directory_iterator it(withSuffix(output, ".tmp.ipatool-parts"), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code fe;
    if (it->is_directory(fe)) continue;
    auto n = it->file_size(fe);
    if (!fe) total += static_cast<std::int64_t>(n);
  }
  return total;
}

std::string downloadNamePart(std::string_view title) {
  if (idTitle(title)) return "app";
  std::u32string name = decodeUTF8(cleanName(title));
  if (name.empty()) return "app";
  if (name.size() > kMaxNamePart) name.resize(kMaxNamePart);
  return encodeUTF8(name);
}

Downloads::Downloads(App& app, Library& library, DownloadHooks hooks, DownloadTimings timings)
    : app_(app), library_(library), hooks_(std::move(hooks)), timings_(timings) {
  if (!hooks_.displayName) hooks_.displayName = readDisplayName;
}

Downloads::~Downloads() {
  life_.cancel();
  waitForTasks();
}

void Downloads::waitForTasks() { tasks_.wait(); }

std::string Downloads::startDownload(std::int64_t appID, const std::string& name, bool install,
                                     const DownloadProfile& p) {
  std::lock_guard start(startMu_);
  {
    std::lock_guard lock(app_.mu);
    for (const auto& j : app_.jobs)
      if (j->Kind == JobKind::download && !j->Done && j->AppID == appID && j->Profile == p.id)
        return jobmsg::kAlreadyDownloading;
  }
  auto ids = downloadedIDs(library_.listFiles(), p.email);
  if (std::find(ids.begin(), ids.end(), appID) != ids.end())
    return jobmsg::kAlreadyDownloaded;
  runDownload(appID, name, install, p);
  return "";
}

JobRef Downloads::runDownload(std::int64_t appID, const std::string& name, bool install, const DownloadProfile& p) {
  std::string title = trimSpace(name);
  if (title.empty()) title = std::to_string(appID);
  JobRef job = app_.addJob(JobKind::download, title);
  Cancel stop = life_.withTimeout(timings_.limit);
  app_.update(job, [&](Job& j) {
    j.Account = maskEmail(p.email);
    j.Profile = p.id;
    j.AppID = appID;
    j.cancel = stop;
  });
  tasks_.start([this, job, appID, install, p, stop] { work(job, appID, install, p, stop); });
  return job;
}

void Downloads::work(const JobRef& job, std::int64_t appID, bool install, const DownloadProfile& p,
                     const Cancel& stop) {
  auto failJob = [&](const Error& e) {
    logLine("download " + std::to_string(appID) + ": " + e.text());
    app_.update(job, [&](Job& j) {
      j.Done = true;
      j.Error = friendly(e);
    });
  };
  // A cancel has marked the job already; a time-out (also one spent queueing) is a failure.
  auto cancelledByUser = [&] { return stop.done() && stop.error() && stop.error()->is(errors::cancelled); };

  // The profile's turn: another download of the same profile waits here (the job stays
  // "queued"); other profiles' work goes on beside it.
  ToolLocks::Hold turn = app_.tools.take(p.id, ToolLocks::Use::download, stop);
  if (!turn || stop.done()) {
    if (!cancelledByUser()) failJob(*stop.error());
    return;
  }
  std::string title;
  app_.update(job, [&](Job& j) {
    j.Stage = JobStage::download;
    title = j.Title;
  });
  if (auto made = makePrivateDir(incomingDir()); !made) return failJob(made.error());
  if (stop.done()) {
    if (!cancelledByUser()) failJob(*stop.error());
    return;
  }

  fs::path output = incomingDir() / platform::u8path(ipaFileName(downloadNamePart(title), appID, p.email));
  Cancel progressStop;
  Cancel fetchStop = stop.child();
  bool stalled = false;  // written by the progress thread, read after it has been joined
  std::thread progress([&] {
    std::int64_t last = -1;
    auto lastChange = std::chrono::steady_clock::now();
    while (progressStop.sleepFor(std::min(timings_.progressEvery, timings_.stall))) {
      std::int64_t bytes = downloadedBytes(output);
      if (bytes != last) {
        last = bytes;
        lastChange = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - lastChange >= timings_.stall) {
        stalled = true;
        fetchStop.cancel();
        return;
      }
      if (bytes >= 1) app_.update(job, [&](Job& j) { j.Bytes = bytes; });
    }
  });
  Result<std::string> written = hooks_.fetch(fetchStop, p.id, appID, platform::utf8(output));
  progressStop.cancel();
  progress.join();

  if (!written) removePartials(output);
  if (stalled && !cancelledByUser()) {
    logLine("download " + std::to_string(appID) + ": no data for " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timings_.stall).count()) + " s");
    if (written) removePartials(platform::u8path(*written));
    app_.update(job, [&](Job& j) {
      j.Done = true;
      j.cancel.reset();
      j.Error = jobmsg::kDownloadStalled;
    });
    return;
  }
  if (cancelledByUser()) return;  // a file that arrived anyway goes with the next start
  if (written) {
    // The transfer is over: from here on a cancel is too late and says so. One that came in
    // before this point has won, and the file goes.
    bool cancelled = false;
    app_.update(job, [&](Job& j) {
      cancelled = j.Canceled;
      j.cancel.reset();
    });
    if (cancelled) {
      removePartials(platform::u8path(*written));
      return;
    }
  }

  Result<fs::path> placed =
      written ? moveIntoLibrary(job, platform::u8path(*written), appID, p) : fail(written.error());
  turn.release();
  if (!placed) {
    failJob(placed.error());
  } else {
    std::error_code ec;
    auto size = fs::file_size(*placed, ec);
    app_.update(job, [&](Job& j) {
      j.Done = true;
      j.Stage = JobStage::done;
      j.Pct = 100;
      j.File = platform::utf8(*placed);
      j.Bytes = ec ? j.Bytes : static_cast<std::int64_t>(size);
    });
    if (install && hooks_.installDownloaded) hooks_.installDownloaded(job, *placed);
  }
  if (hooks_.sessionLost) hooks_.sessionLost(p.id, placed ? std::nullopt : std::optional<Error>(placed.error()));
}

Result<fs::path> Downloads::moveIntoLibrary(const JobRef& job, const fs::path& file, std::int64_t appID,
                                            const DownloadProfile& p) {
  std::string title;
  {
    std::lock_guard lock(app_.mu);
    title = job->Title;
  }
  std::string namePart = downloadNamePart(title);
  if (idTitle(title)) {
    // The user typed only an id: the app's own name comes from its metadata.
    std::string display = hooks_.displayName(file);
    if (std::string cleaned = cleanName(display); !cleaned.empty()) {
      namePart = cleaned;
      app_.update(job, [&](Job& j) { j.Title = display; });
    }
  }
  fs::path target = app_.libDir / platform::u8path(ipaFileName(namePart, appID, p.email));
  std::error_code ec;
  fs::rename(file, target, ec);
  if (ec) {
    std::error_code rm;
    fs::remove(file, rm);
    return fail("move " + platform::utf8(file) + ": " + ec.message());
  }
  // The new file replaces a damaged one of the same app and account under another name.
  const std::string key = accountKey(p.email);
  for (const auto& f : *library_.files()) {
    OwnerParts parts = ownerParts(f.Name);
    if (!f.Library || f.Damaged.empty() || parts.id != appID || parts.owner != key) continue;
    if (platform::u8path(f.Path) == target) continue;
    std::error_code rm;
    fs::remove(platform::u8path(f.Path), rm);
    logLine("download " + std::to_string(appID) + ": replaced the damaged " + f.Name);
  }
  return target;
}

}  // namespace kelvane::library
