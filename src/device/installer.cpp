#include "installer.h"

#include <thread>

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

}  // namespace

std::string safeName(std::string_view text) {
  std::string out;
  for (char32_t c : decodeUTF8(text)) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_';
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  return out.empty() ? "app" : out;
}

Status installIPA(RandomAccess& reader, const InstallProgress& progress, const Cancel& c,
                  const InstallLimits& limits) {
  auto meta = ipaMetaFrom(reader);
  if (!meta) return fail(meta.error());
  auto dev = firstDevice(c);
  if (!dev) return fail(dev.error());
  progress("connect", -1);
  auto lockdown = openLockdown(*dev, c);
  if (!lockdown) return fail(lockdown.error());
  auto afcConn = (*lockdown)->connectService(kAfcService, c);
  if (!afcConn) {
    (*lockdown)->close();
    return fail(afcConn.error());
  }
  auto proxy = (*lockdown)->connectService(kInstallationProxy, c);
  (*lockdown)->close();
  if (!proxy) return fail(proxy.error());
  // Both connections close when they go out of scope, on every way out.
  Stream& afcStream = **afcConn;
  Stream& proxyStream = **proxy;

  AfcClient afc(afcStream);
  const std::string staging = "PublicStaging/" + safeName(meta->BundleID) + ".ipa";
  if (auto st = afc.mkdir("PublicStaging", c); !st && !isAfcStatus(st.error()))
    return fail(Error::prefixed("загрузка на iPhone: mkdir: ", st.error()));
  if (auto st = afc.remove(staging, c); !st && !isAfcStatus(st.error()))
    return fail(Error::prefixed("загрузка на iPhone: remove: ", st.error()));

  progress("upload", 0);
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
    if (total >= 1) progress("upload", static_cast<std::int64_t>(written * 100 / total));
  };
  if (auto st = afc.upload(source, size, staging, onChunk, c); !st)
    return fail(Error::prefixed("загрузка на iPhone: ", st.error()));

  plist::Dict options;
  if (!meta->SINF.empty()) options["ApplicationSINF"] = plist::Data{meta->SINF};
  if (!meta->ITunesMeta.empty()) options["iTunesMetadata"] = plist::Data{meta->ITunesMeta};
  progress("install", 0);
  plist::Dict request{{"Command", "Install"}, {"PackagePath", staging}, {"ClientOptions", std::move(options)}};
  if (auto st = sendFramedPlist(proxyStream, request, c); !st) return st;

  const auto deadline = Clock::now() + limits.installLimit;
  for (;;) {
    if (Clock::now() >= deadline) return fail("установка: истекло время ожидания");
    auto reply = readFramedPlist(proxyStream, limits.readTimeout, c);
    if (!reply) return fail(Error::prefixed("установка: ", reply.error()));
    const plist::Value r(std::move(*reply));
    if (std::string code = r["Error"].asString(); !code.empty())
      return fail(installError(InstallError{code, r["ErrorDescription"].asString()}));
    const plist::Value& pct = r["PercentComplete"];
    if (pct.int64() || pct.uint64() || pct.real()) progress("install", pct.asInt());
    if (r["Status"].asString() == "Complete") {
      (void)afc.remove(staging, c);
      progress("done", 100);
      return {};
    }
  }
}

Installer::Installer(App& app, Watcher& watcher, InstallLimits limits)
    : app_(app), watcher_(watcher), limits_(limits) {}

Installer::~Installer() {
  life_.cancel();
  waitForTasks();
}

void Installer::waitForTasks() {
  std::unique_lock lock(tasksMu_);
  tasksCv_.wait(lock, [&] { return tasks_ == 0; });
}

JobRef Installer::runInstall(const std::filesystem::path& path) {
  JobRef job = app_.addJob("install", platform::utf8(path.filename()));
  std::uint64_t turn;
  {
    std::lock_guard lock(tasksMu_);
    ++tasks_;
    turn = nextTurn_++;
  }
  std::thread([this, job, path, turn] {
    install(job, path, turn);
    {
      std::lock_guard lock(tasksMu_);
      --tasks_;
    }
    tasksCv_.notify_all();
  }).detach();
  return job;
}

void Installer::install(const JobRef& job, const std::filesystem::path& path, std::uint64_t turn) {
  {
    std::unique_lock lock(tasksMu_);
    turnCv_.wait(lock, [&] { return serving_ == turn; });
  }
  // Declared before the lock so that the next turn begins once installMu is free again.
  struct NextTurn {
    Installer& self;
    ~NextTurn() {
      {
        std::lock_guard lock(self.tasksMu_);
        ++self.serving_;
      }
      self.turnCv_.notify_all();
    }
  } nextTurn{*this};
  std::lock_guard one(app_.installMu);  // installations run one after another
  {
    std::lock_guard lock(app_.mu);
    if (app_.closedAt) {
      // The page is gone: nobody would see this installation, so it does not start.
      job->Done = true;
      job->Canceled = true;
      job->Stage = "canceled";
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
        [&](const std::string& stage, std::int64_t pct) {
          app_.update(job, [&](Job& j) {
            j.Stage = stage;
            j.Pct = pct;
          });
        },
        life_, limits_);
  }

  if (!result) logLine("install " + platform::utf8(path.filename()) + ": " + result.error().text());
  std::lock_guard lock(app_.mu);
  job->Done = true;
  if (result) {
    job->Stage = "done";
    job->Pct = 100;
  } else {
    job->Error = friendly(result.error());
  }
  app_.installing = false;
  watcher_.installEnded();
}

void Installer::installDownloaded(const JobRef& download, const std::filesystem::path& path) {
  bool usable;
  {
    std::lock_guard lock(app_.mu);
    usable = watcher_.device().usable();
  }
  if (usable) {
    runInstall(path);
    return;
  }
  app_.update(download, [](Job& j) { j.Note = "Файл скачан. Подключите iPhone и нажмите «Установить»."; });
}

}  // namespace kelvane::device
