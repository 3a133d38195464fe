// The updater: the offer on the page, the user's press, and the worker that downloads and
// swaps the executable while the page follows its progress.
#include "core/log.h"
#include "core/messages.h"
#include "core/settings.h"
#include "core/update_errors.h"
#include "core/version_compare.h"
#include "kelvane_version.h"
#include "net/http_client.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/start_program.h"
#include "service/update.h"

namespace kelvane::service {

namespace fs = std::filesystem;

namespace {
// The program is busy: a job not done, or an installation running.
bool busyLocked(const App& app) REQUIRES(stateMu) {
  // An unfinished job of any kind counts.
  if (app.installing) return true;
  for (const auto& j : app.jobs)
    if (!j->Done) return true;
  return false;
}
}  // namespace

// exe and clients stay empty here, so the worker finds the running executable itself and uses the
// default pair of clients.
UpdaterOptions programUpdaterOptions() {
  UpdaterOptions o;
  o.downloadURL = settings::fromEnv("KELVANE_UPDATE_URL", settings::kUpdateURL);
  o.version = KELVANE_VERSION;
  o.os = platform::name();
  o.arch = platform::arch();
  return o;
}

Updater::Updater(App& app, UpdaterOptions options) : app_(app), options_(std::move(options)) {}

// Waiting keeps a running worker from using this object's members after they are gone.
Updater::~Updater() { worker_.wait(); }

void Updater::useRelease(const Release& r) {
  StateLock lock(app_);
  // A rejected release leaves the current offer and any error as they were. The Windows digest is
  // required whatever the system; the Linux digest is checked only inside installableFor.
  if (options_.downloadURL.empty()) return;
  if (!newerVersion(r.Version, options_.version)) return;
  if (upd_.Stage != UpdateStage::idle) return;
  if (!isSHA256Hex(r.WindowsSHA256)) return;
  release_ = r;
  installable_ = installableFor(r, options_.downloadURL, options_.os, options_.arch);
  upd_.Version = r.Version;
  // Without a build for this system the page offers only the site.
  upd_.Auto = installable_.has_value();
}

std::optional<UpdateState> Updater::updateStatus() {
  StateLock lock(app_);
  if (upd_.Version.empty()) return std::nullopt;
  return upd_;
}

Status Updater::startUpdate() {
  Installable what;
  {
    StateLock lock(app_);
    // Checked in this order: nothing installable, then a run already going (accepted without
    // action), then a busy program. The worker gets a copy, so it never reads installable_.
    if (!release_ || !installable_) return fail(kelvane::errors::updateNotFound);
    if (upd_.Stage != UpdateStage::idle) return {};
    if (busyLocked(app_)) return fail(kelvane::errors::updateBusy);
    upd_.Stage = UpdateStage::download;
    upd_.Pct = 0;
    upd_.Error.clear();
    what = *installable_;
  }
  worker_.start([this, what = std::move(what)] { work(what); });
  return {};
}

void Updater::work(Installable what) {
  fs::path exe = options_.exe;
  Status st;
  if (exe.empty()) exe = runningExecutable().value_or(fs::path());
  if (exe.empty()) {
    logLine("update: the running executable cannot be found");
    st = fail(kelvane::errors::updateNoAccess);
  } else {
    // The download lands beside the executable as exe + ".new".
    const fs::path fresh = withSuffix(exe, ".new");
    net::HttpClient direct;  // no proxy function: never through a proxy
    std::vector<const net::HttpClient*> clients = options_.clients;
    if (clients.empty()) clients = {&net::defaultClient(), &direct};
    auto progress = [this](int pct) {
      StateLock lock(app_);
      upd_.Pct = pct;
    };
    // One Cancel with downloadLimit covers the attempts of every client together, not each one.
    st = fetchVerified(clients, Cancel().withTimeout(options_.downloadLimit), what.url, "Kelvane/" + options_.version,
                       fresh, what.sha256, progress);
    if (st) st = swapExe(exe, fresh);
    std::error_code ec;
    // Removed whatever happened, and its error is ignored.
    fs::remove(fresh, ec);
  }
  if (!st) logLine("update: " + st.error().text());
  StateLock lock(app_);
  if (!st) {
    // Back to idle with a readable message, so the offer can be pressed again.
    upd_.Stage = UpdateStage::idle;
    upd_.Error = friendly(st.error());
    return;
  }
  // Set under the same lock as the restart stage, so startNewExe finds it once restartWanted is
  // true.
  swapped_ = exe;
  upd_.Stage = UpdateStage::restart;
}

bool Updater::restartWanted() {
  StateLock lock(app_);
  return upd_.Stage == UpdateStage::restart;
}

Status Updater::startNewExe() {
  fs::path exe;
  {
    StateLock lock(app_);
    exe = swapped_;
  }
  if (exe.empty()) return fail("no new executable is in place");
  auto started = platform::startProgram(exe, restartEnvironment(platform::environment()));
  if (!started) return fail(started.error());
  return {};
}

}  // namespace kelvane::service
