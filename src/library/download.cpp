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

Status Downloads::startDownload(std::int64_t appID, const std::string& name, bool install, const DownloadProfile& p,
                                const DownloadChoice& choice) {
  MutexLock start(startMu_);
  {
    StateLock lock(app_);
    for (const auto& j : app_.jobs)
      if (j->Kind == JobKind::download && !j->Done && j->AppID == appID && j->Profile == p.id)
        return refuse(jobmsg::kAlreadyDownloading);
  }
  if (choice.version.empty() && !choice.fit) {
    auto ids = downloadedIDs(library_.listFiles(), p.email);
    if (std::find(ids.begin(), ids.end(), appID) != ids.end()) return refuse(jobmsg::kAlreadyDownloaded);
  }
  runDownload(appID, name, install, p, choice);
  return {};
}

JobRef Downloads::runDownload(std::int64_t appID, const std::string& name, bool install, const DownloadProfile& p,
                              const DownloadChoice& choice) {
  std::string title = trimSpace(name);
  if (title.empty()) title = std::to_string(appID);
  JobRef job = app_.addJob(JobKind::download, title);
  Cancel stop = life_.withTimeout(timings_.limit);
  app_.update(job, [&](Job& j) {
    j.Account = maskEmail(p.email);
    j.Profile = p.id;
    j.AppID = appID;
    j.cancel = stop;
    j.Install = install;
    j.Version = choice.version;
    j.Fit = choice.fit;
  });
  tasks_.start([this, job, appID, install, p, choice, stop] { work(job, appID, install, p, choice, stop); });
  return job;
}

void Downloads::work(const JobRef& job, std::int64_t appID, bool install, const DownloadProfile& p,
                     const DownloadChoice& choice, const Cancel& stop) {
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
  // The expected size, asked beside the transfer so that the first bytes do not wait for it.
  // The lookup service knows only the current version's size, so a chosen or fitted version
  // goes without a total.
  std::thread sizeLookup;
  if (hooks_.fileSize && choice.version.empty() && !choice.fit)
    sizeLookup = std::thread([this, job, appID, c = progressStop.child()] {
      if (std::int64_t total = hooks_.fileSize(c, appID); total > 0 && !c.done())
        app_.update(job, [&](Job& j) { j.Total = total; });
    });
  bool stalled = false;  // written by the progress thread, read after it has been joined
  std::thread progress([&] {
    // Activity is the received bytes, and after the last one the finished file that ipatool
    // writes beside them: that can take minutes for a large app and is no stall.
    std::int64_t last = -2;  // no count of bytes and file size sums to this
    std::int64_t shown = 0;
    auto lastChange = std::chrono::steady_clock::now();
    RateMeter meter;
    while (progressStop.sleepFor(std::min(timings_.progressEvery, timings_.stall))) {
      std::int64_t bytes = downloadedBytes(output);
      std::error_code ec;
      auto outSize = fs::file_size(output, ec);
      std::int64_t writing = ec ? -1 : static_cast<std::int64_t>(outSize);
      auto now = std::chrono::steady_clock::now();
      if (bytes + writing != last) {
        last = bytes + writing;
        lastChange = now;
      } else if (now - lastChange >= timings_.stall) {
        stalled = true;
        fetchStop.cancel();
        return;
      }
      // The received count only grows on the page: ipatool removes its pieces as it writes.
      shown = std::max(shown, bytes);
      std::int64_t speed = meter.add(shown, now);
      app_.update(job, [&](Job& j) {
        if (j.Done) return;  // cancelled meanwhile: its stage stays "canceled"
        if (shown >= 1) j.Bytes = shown;
        const bool finishing = writing >= 0 || (j.Total > 0 && shown >= j.Total);
        j.Stage = finishing ? JobStage::finish : JobStage::download;
        j.Speed = finishing ? 0 : speed;
      });
    }
  });
  Result<std::string> written =
      choice.fit                ? fitSearch(job, appID, p, choice, output, fetchStop)
      : !choice.version.empty() ? hooks_.fetchVersion(fetchStop, p.id, appID, platform::utf8(output), choice.version)
                                : hooks_.fetch(fetchStop, p.id, appID, platform::utf8(output));
  progressStop.cancel();
  progress.join();
  if (sizeLookup.joinable()) sizeLookup.join();
  if (choice.fit) app_.update(job, [](Job& j) { j.Step.clear(); });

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
      written ? moveIntoLibrary(job, platform::u8path(*written), appID, p, choice.fit || !choice.version.empty())
              : fail(written.error());
  turn.release();
  if (!placed) {
    failJob(placed.error());
  } else {
    std::error_code ec;
    auto size = fs::file_size(*placed, ec);
    app_.update(job, [&](Job& j) {
      j.Done = true;
      j.Stage = JobStage::done;
      j.Speed = 0;
      j.Pct = 100;
      j.File = platform::utf8(*placed);
      j.Bytes = ec ? j.Bytes : static_cast<std::int64_t>(size);
    });
    if (install && hooks_.installDownloaded) hooks_.installDownloaded(job, *placed);
  }
  if (hooks_.sessionLost) hooks_.sessionLost(p.id, placed ? std::nullopt : std::optional<Error>(placed.error()));
}

Result<std::string> Downloads::fitSearch(const JobRef& job, std::int64_t appID, const DownloadProfile& p,
                                         const DownloadChoice& choice, const fs::path& output, const Cancel& stop) {
  if (!hooks_.versionIds || !hooks_.fetchVersion) return fail(Error(jobmsg::kNoVersions));
  auto ids = hooks_.versionIds(stop, p.id, appID);
  if (!ids) return fail(ids.error());
  if (ids->empty()) return fail(Error(jobmsg::kNoVersions));
  const int n = static_cast<int>(ids->size());
  // The newest first, then a binary search below it: at most ⌈log₂ n⌉ + 1 downloads.
  int estimate = 1;
  while ((1 << (estimate - 1)) < n) ++estimate;
  fs::path best = output;
  best.replace_extension(".fit.ipa");
  const std::string outText = platform::utf8(output);
  std::string appName, earliestMin;
  int k = 0;

  // Downloads version i into `output`; true when it runs on the phone (then it becomes the
  // best file so far), false when it does not (then it is removed).
  auto probe = [&](int i) -> Result<bool> {
    const std::string& id = (*ids)[static_cast<std::size_t>(i)];
    std::string shown = hooks_.displayVersion ? hooks_.displayVersion(stop, p.id, appID, id) : "";
    if (stop.done()) return fail(*stop.error());
    ++k;
    app_.update(job, [&](Job& j) {
      j.Step = jobmsg::fitStep(choice.phoneIOS, shown.empty() ? id : shown, k, std::max(k, estimate));
      j.Bytes = 0;
    });
    auto got = hooks_.fetchVersion(stop, p.id, appID, outText, id);
    if (!got) return fail(got.error());
    auto meta = device::readIPAMeta(output);
    if (!meta) {
      removePartials(output);
      return fail(meta.error());
    }
    if (appName.empty()) appName = meta->Name;
    if (i == 0) earliestMin = meta->MinIOS;
    const bool fits = meta->MinIOS.empty() || compareVersions(choice.phoneIOS, meta->MinIOS) >= 0;
    logLine("download " + std::to_string(appID) + ": version " + id + " needs iOS " +
            (meta->MinIOS.empty() ? "?" : meta->MinIOS) + (fits ? ", fits" : ", too new"));
    std::error_code ec;
    if (!fits) {
      removePartials(output);
      return false;
    }
    fs::rename(output, best, ec);
    if (ec) {
      removePartials(output);
      return fail("move " + outText + ": " + ec.message());
    }
    return true;
  };

  auto search = [&]() -> Result<bool> {
    auto newest = probe(n - 1);
    if (!newest || *newest) return newest;
    bool found = false;
    for (int lo = 0, hi = n - 2; lo <= hi;) {
      const int mid = lo + (hi - lo) / 2;
      auto fits = probe(mid);
      if (!fits) return fits;
      if (*fits) {
        found = true;
        lo = mid + 1;
      } else {
        hi = mid - 1;
      }
    }
    return found;
  };
  auto found = search();
  if (!found || !*found) {
    std::error_code ec;
    fs::remove(best, ec);
    if (!found) return fail(found.error());
    return fail(
        Error(jobmsg::noVersionFits(appName.empty() ? std::to_string(appID) : appName, choice.phoneIOS, earliestMin)));
  }
  return platform::utf8(best);
}

Result<fs::path> Downloads::moveIntoLibrary(const JobRef& job, const fs::path& file, std::int64_t appID,
                                            const DownloadProfile& p, bool replace) {
  std::string title;
  {
    StateLock lock(app_);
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
  // The listing is held for the whole loop: a poll may replace the cached one meanwhile, and
  // a temporary's vector would go with it.
  const auto files = library_.files();
  for (const auto& f : *files) {
    OwnerParts parts = ownerParts(f.name);
    if (!f.library || (f.damaged.empty() && !replace) || parts.id != appID || parts.owner != key) continue;
    if (platform::u8path(f.path) == target) continue;
    std::error_code rm;
    fs::remove(platform::u8path(f.path), rm);
    logLine("download " + std::to_string(appID) + ": replaced " + (f.damaged.empty() ? "" : "the damaged ") + f.name);
  }
  return target;
}

}  // namespace kelvane::library
