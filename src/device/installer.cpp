#include "installer.h"

#include "afc.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/text.h"
#include "framed.h"
#include "ipa_meta.h"
#include "lockdown.h"
#include "phone_apps.h"
#include "platform/platform.h"

namespace kelvane::device {
namespace {

using Clock = std::chrono::steady_clock;

bool isAfcStatus(const Error& e) { return e.find<AfcError>() != nullptr; }

// A failure in the middle of the upload or the installation: the user reads it as a broken
// connection to the phone, whatever the phone said (a full disk included); the log keeps the
// text. A cancellation stays one.
Error stepError(std::string_view prefix, const Error& cause) {
  if (cause.is(errors::cancelled)) return Error::prefixed(prefix, cause);
  return Error::ofKind(errors::deviceLink, std::string(prefix) + cause.text(), cause);
}

}  // namespace

std::string safeName(std::string_view text) {
  std::string out;
  for (char32_t c : decodeUTF8(text)) {
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  return out.empty() ? "app" : out;
}

namespace {

// The two services an installation talks to, open on the first attached phone.
struct InstallLinks {
  StreamPtr afc;
  StreamPtr proxy;
};

// The phone refuses an app whose MinimumOSVersion is above its own iOS only after the whole
// file has travelled (DeviceOSVersionTooLow), which for a large app costs minutes; the
// session that opens the services tells the phone's version first, so such a file is
// refused before a byte is sent. A version the phone does not tell leaves the decision to it.
Status checkIOS(Lockdown& lockdown, const IpaMeta& meta, const Cancel& c) {
  if (meta.MinIOS.empty()) return {};
  auto version = lockdown.getValue("ProductVersion", c);
  if (!version) return {};
  const std::string phone = version->asString();
  if (phone.empty() || compareVersions(phone, meta.MinIOS) >= 0) return {};
  return fail(iosTooOld(IOSNeed{meta.Name.empty() ? meta.BundleID : meta.Name, meta.MinIOS, phone}));
}

Result<InstallLinks> connectServices(const UsbDevice& dev, const IpaMeta& meta, const Cancel& c) {
  auto lockdown = openLockdown(dev, c);
  if (!lockdown) return fail(lockdown.error());
  if (auto st = checkIOS(**lockdown, meta, c); !st) {
    (*lockdown)->close();
    return fail(st.error());
  }
  auto afc = (*lockdown)->connectService(kAfcService, c);
  if (!afc) {
    (*lockdown)->close();
    return fail(afc.error());
  }
  auto proxy = (*lockdown)->connectService(kInstallationProxy, c);
  (*lockdown)->close();
  if (!proxy) return fail(proxy.error());
  return InstallLinks{std::move(*afc), std::move(*proxy)};
}

// PublicStaging exists and holds no older file of this name (a failed install leaves one).
Status prepareStaging(AfcClient& afc, const std::string& staging, const Cancel& c) {
  if (auto st = afc.mkdir("PublicStaging", c); !st && !isAfcStatus(st.error()))
    return fail(stepError("загрузка на iPhone: mkdir: ", st.error()));
  if (auto st = afc.remove(staging, c); !st && !isAfcStatus(st.error()))
    return fail(stepError("загрузка на iPhone: remove: ", st.error()));
  return {};
}

Status upload(AfcClient& afc, RandomAccess& reader, const std::string& staging, const InstallProgress& progress,
              const Cancel& c) {
  progress(JobStage::upload, 0);
  const std::uint64_t size = reader.size();
  std::uint64_t offset = 0;
  UploadSource source = [&](char* buf, std::size_t n, bool& eof) -> Result<std::size_t> {
    auto got = reader.readAt(buf, static_cast<std::size_t>(std::min<std::uint64_t>(n, size - offset)), offset);
    if (!got) return fail(got.error());
    offset += *got;
    eof = offset >= size || *got == 0;
    return *got;
  };
  UploadProgress onChunk = [&](std::uint64_t written, std::uint64_t total) {
    if (total >= 1) progress(JobStage::upload, static_cast<std::int64_t>(written * 100 / total));
  };
  if (auto st = afc.upload(source, size, staging, onChunk, c); !st)
    return fail(stepError("загрузка на iPhone: ", st.error()));
  return {};
}

// Install with the IPA's SINF and purchase record, then the phone's progress until "Complete".
Status installStaged(Stream& proxy, const IpaMeta& meta, const std::string& staging, const InstallProgress& progress,
                     const Cancel& c, const InstallLimits& limits) {
  plist::Dict options;
  if (!meta.SINF.empty()) options["ApplicationSINF"] = plist::Data{meta.SINF};
  if (!meta.ITunesMeta.empty()) options["iTunesMetadata"] = plist::Data{meta.ITunesMeta};
  progress(JobStage::install, 0);
  plist::Dict request{{"Command", "Install"}, {"PackagePath", staging}, {"ClientOptions", std::move(options)}};
  if (auto st = sendFramedPlist(proxy, request, c); !st) return st;

  const auto deadline = Clock::now() + limits.installLimit;
  for (;;) {
    if (Clock::now() >= deadline) return fail(Error::ofKind(errors::deviceLink, "установка: истекло время ожидания"));
    auto reply = readFramedPlist(proxy, limits.readTimeout, c);
    if (!reply) return fail(stepError("установка: ", reply.error()));
    const plist::Value r(std::move(*reply));
    if (std::string code = r["Error"].asString(); !code.empty())
      return fail(phoneInstallError(InstallError{code, r["ErrorDescription"].asString()}));
    const plist::Value& pct = r["PercentComplete"];
    if (pct.int64() || pct.uint64() || pct.real()) progress(JobStage::install, pct.asInt());
    if (r["Status"].asString() == "Complete") return {};
  }
}

}  // namespace

Status installIPA(RandomAccess& reader, const InstallProgress& progress, const Cancel& c, const InstallLimits& limits) {
  auto meta = ipaMetaFrom(reader);
  if (!meta) return fail(meta.error());
  auto dev = firstDevice(c);
  if (!dev) return fail(dev.error());
  progress(JobStage::connect, -1);
  auto links = connectServices(*dev, *meta, c);
  if (!links) return fail(links.error());
  // Both connections close when `links` goes, on every way out.
  AfcClient afc(*links->afc);
  const std::string staging = "PublicStaging/" + safeName(meta->BundleID) + ".ipa";
  if (auto st = prepareStaging(afc, staging, c); !st) return st;
  if (auto st = upload(afc, reader, staging, progress, c); !st) return st;
  if (auto st = installStaged(*links->proxy, *meta, staging, progress, c, limits); !st) return st;
  (void)afc.remove(staging, c);
  progress(JobStage::done, 100);
  return {};
}

Installer::Installer(App& app, Watcher& watcher, InstallLimits limits)
    : app_(app), watcher_(watcher), limits_(limits) {}

Installer::~Installer() {
  life_.cancel();
  waitForTasks();
}

void Installer::waitForTasks() { tasks_.wait(); }

JobRef Installer::runInstall(const std::filesystem::path& path, std::int64_t appID) {
  JobRef job = app_.addJob(JobKind::install, platform::utf8(path.filename()));
  app_.update(job, [&](Job& j) {
    j.File = platform::utf8(path);
    j.AppID = appID;
  });
  std::uint64_t turn;
  {
    MutexLock lock(turnMu_);
    turn = nextTurn_++;
  }
  tasks_.start([this, job, path, turn] { install(job, path, turn); });
  return job;
}

void Installer::install(const JobRef& job, const std::filesystem::path& path, std::uint64_t turn) {
  {
    MutexLock lock(turnMu_);
    turnCv_.wait(lock, [&]() REQUIRES(turnMu_) { return serving_ == turn; });
  }
  // Declared before the lock so that the next turn begins once installMu_ is free again.
  struct NextTurn {
    Installer& self;
    ~NextTurn() {
      {
        MutexLock lock(self.turnMu_);
        ++self.serving_;
      }
      self.turnCv_.notify_all();
    }
  } nextTurn{*this};
  MutexLock one(installMu_);  // installations run one after another
  {
    StateLock lock(app_);
    if (app_.closedAt) {
      // The page is gone: nobody would see this installation, so it does not start.
      markCancelled(*job);
      return;
    }
    app_.installing = true;
  }

  if (auto meta = readIPAMeta(path)) {
    app_.update(job, [&](Job& j) {
      j.File = platform::utf8(path);
      j.Account = maskEmail(meta->AppleID);
      if (!meta->Name.empty()) j.Title = meta->Name;
    });
  }
  Status result;
  if (auto reader = openFileReader(path); !reader) {
    result = fail(reader.error());
  } else {
    result = installIPA(
        **reader,
        [&](JobStage stage, std::int64_t pct) {
          app_.update(job, [&](Job& j) {
            j.Stage = stage;
            j.Pct = pct;
          });
        },
        life_, limits_);
  }

  if (!result) logLine("install " + platform::utf8(path.filename()) + ": " + result.error().text());
  StateLock lock(app_);
  job->Done = true;
  if (result) {
    job->Stage = JobStage::done;
    job->Pct = 100;
    // The job stays in the list with this until cleared, so that the end is seen even before
    // the phone's next listing marks the app.
    job->Note = jobmsg::installedOn(watcher_.device().Name);
  } else {
    job->Error = friendly(result.error());
    if (const auto* need = result.error().find<IOSNeed>()) job->MinIOS = need->Min;
  }
  app_.installing = false;
  watcher_.installEnded();
}

void Installer::installDownloaded(const JobRef& download, const std::filesystem::path& path) {
  bool usable;
  {
    StateLock lock(app_);
    usable = watcher_.device().usable();
  }
  if (usable) {
    std::int64_t appID;
    {
      StateLock lock(app_);
      appID = download->AppID;
    }
    runInstall(path, appID);
    return;
  }
  app_.update(download, [](Job& j) { j.Note = jobmsg::kDownloadedConnectPhone; });
}

}  // namespace kelvane::device
