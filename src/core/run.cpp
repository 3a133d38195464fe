#include "run.h"

#include <thread>

#include "files.h"
#include "instance.h"
#include "log.h"
#include "messages.h"
#include "platform/platform.h"
#include "signals.h"
#include "text.h"

namespace kelvane {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Folders chooseFolders() {
  Folders f;
  if (auto d = platform::getEnv("KELVANE_DATA"); !d.empty()) {
    f.dataDir = platform::u8path(d);
  } else if (auto c = platform::configDir()) {
    f.dataDir = *c / "Kelvane";
  } else {
    f.dataDir = platform::tempDir() / "Kelvane";
  }
  if (auto o = platform::getEnv("KELVANE_OUT"); !o.empty()) {
    f.outDir = platform::u8path(o);
  } else if (auto h = platform::homeDir()) {
    f.outDir = *h / "Downloads" / "Kelvane";
  } else {
    f.outDir = std::filesystem::path("Downloads") / "Kelvane";
  }
  f.libDir = f.dataDir / "library";
  return f;
}

std::string makeToken() {
  unsigned char raw[24];
  if (!platform::randomBytes(raw, sizeof raw)) {
    // Without a random source the page could be opened by anyone on this machine.
    logLine("token: no random source");
    std::abort();
  }
  return hexLower(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

bool tickWantsQuit(const TickFacts& f) {
  if (f.closedByUser) return true;
  if (f.sincePing) return *f.sincePing > 90s;
  return f.sinceStart > 600s;
}

bool browserExitEndsRun(Clock::duration sinceStart) { return sinceStart > 8s; }

void quit(App& app, HttpServer& server) {
  {
    StateLock lock(app);
    for (const auto& j : app.jobs) {
      if (j->Kind != JobKind::download || j->Done || !j->cancel) continue;
      j->cancel->cancel();
      markCancelled(*j);
    }
  }
  // Give running ipatool work a moment to clean up after its cancellation.
  (void)app.tools.idleWithin(5s);
  server.shutdown(3s);
}

namespace {

// Everything one run is made of. It is never destroyed: threads that outlive runKelvane (an
// installation, request handlers still running after the server's 3 s, ipatool work still
// ending after quit's wait, loops winding down) keep using it until the process ends with _Exit.
struct Run {
  explicit Run(Folders folders) : app(std::move(folders)) {}
  App app;
  std::unique_ptr<HttpServer> server;
  std::string url;
  std::filesystem::path instanceFile;
  Cancel stopLoops;
  std::shared_ptr<std::atomic<bool>> browserExited = std::make_shared<std::atomic<bool>>(false);
  Clock::time_point started;
};

// After a self-update: the old executable goes, and the page says so once.
bool noteUpdate(const Wiring& wiring) {
  if (platform::getEnv("KELVANE_UPDATED").empty()) return false;
  platform::unsetEnv("KELVANE_UPDATED");
  setJustUpdated();
  if (wiring.removeOldExe) std::thread(wiring.removeOldExe).detach();
  return true;
}

// Part files of a run that ended in the middle of a write (a kill, a power cut): an export of
// hundreds of MB, a drop, a settings file. Only names with the program's own suffix go, and
// only in the folders it writes to, so no file of the user's is touched.
void removeLeftovers(const App& app) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path out = fs::absolute(app.outDir, ec).lexically_normal();
  if (!out.has_filename()) out = out.parent_path();
  std::vector<fs::path> dirs{app.dataDir,           app.libDir, app.dataDir / "tools",
                             app.dataDir / "icons", out,        out.parent_path()};
  for (fs::directory_iterator it(app.dataDir / "profiles", ec), end; !ec && it != end; it.increment(ec))
    dirs.push_back(it->path());
  int removed = 0;
  for (const auto& dir : dirs) removed += removePartFiles(dir);
  if (removed > 0) logLine("start: removed " + std::to_string(removed) + " unfinished files");
}

// The App of this run with its subsystems prepared; leftovers of an interrupted download go.
// This runs only with the folder's lock held, which an ipatool of an earlier copy holds until
// it has ended: nothing can still be writing into "incoming".
Run& prepare(const Wiring& wiring, Folders folders) {
  Run& run = *new Run(std::move(folders));  // never deleted, see Run
  std::error_code ec;
  std::filesystem::remove_all(run.app.libDir / "incoming", ec);
  removeLeftovers(run.app);
  // A data folder that cannot be written is said at the top of the page, naming it: the page
  // would otherwise answer every change with success and forget it at the next start.
  if (auto st = checkWritable(run.app.dataDir); !st) {
    logLine("data folder: " + platform::utf8(run.app.dataDir) + ": " + st.error().text());
    StateLock lock(run.app);
    run.app.problem = datamsg::dataFolderReadOnly(platform::utf8(run.app.dataDir), st.error().text());
  }
  for (const auto& step : wiring.prepare) step(run.app);
  run.app.loadPrefs();
  return run;
}

// Listens on 127.0.0.1, publishes the page address in "instance.url" and starts serving.
Status serve(const Wiring& wiring, Run& run) {
  const std::string token = makeToken();
  run.server = wiring.makeServer(run.app, token);
  auto port = run.server->listen(platform::getEnv("KELVANE_PORT"));
  if (!port) return fail(port.error());
  run.url = "http://127.0.0.1:" + std::to_string(*port) + "/?t=" + token;
  if (!platform::getEnv("KELVANE_PRINT_URL").empty()) platform::printLine(run.url);
  run.instanceFile = run.app.dataDir / "instance.url";
  if (auto st = writeFileAtomic(run.instanceFile, run.url); !st) logLine("instance: " + st.error().text());
  run.server->start();
  return {};
}

void startLoops(const Wiring& wiring, Run& run) {
  for (const auto& loop : wiring.loops)
    std::thread([&app = run.app, loop, stop = run.stopLoops] { loop(app, stop); }).detach();
}

// Shows the page; the end of the browser that shows it is watched.
void openPage(const Wiring& wiring, Run& run) {
  std::unique_ptr<BrowserProcess> browser;
  if (wiring.openAppWindow) browser = wiring.openAppWindow(run.url, run.app.dataDir);
  run.started = Clock::now();
  if (!browser) return;
  std::thread([b = std::move(browser), exited = run.browserExited] {
    b->wait();
    exited->store(true);
    notifyMainLoop();
  }).detach();
}

enum class Ending { quit, restart };

// Once a second: a restart after an update, the window closed, the page gone.
Ending mainLoop(const Wiring& wiring, Run& run) {
  App& app = run.app;
  auto nextTick = Clock::now() + 1s;
  for (;;) {
    waitMainLoop(nextTick);
    if (windowClosedRaised()) return Ending::quit;
    if (run.browserExited->exchange(false) && browserExitEndsRun(Clock::now() - run.started)) return Ending::quit;
    if (Clock::now() < nextTick) continue;
    nextTick += 1s;
    if (wiring.restartWanted && wiring.restartWanted(app)) return Ending::restart;
    std::optional<Clock::time_point> lastPing;
    {
      StateLock lock(app);
      lastPing = app.lastPing;
    }
    // closedByUser takes mu itself.
    TickFacts facts{Clock::now() - run.started, std::nullopt, app.closedByUser()};
    if (lastPing) facts.sincePing = Clock::now() - *lastPing;
    if (tickWantsQuit(facts)) return Ending::quit;
  }
}

void finish(const Wiring& wiring, Run& run, Ending ending) {
  if (ending == Ending::restart) {
    std::this_thread::sleep_for(2s);
    if (wiring.startNewExe)
      if (auto st = wiring.startNewExe(); !st) logLine("update: " + st.error().text());
  }
  run.stopLoops.cancel();
  quit(run.app, *run.server);
  std::error_code ec;
  std::filesystem::remove(run.instanceFile, ec);
}

}  // namespace

int runKelvane(const Wiring& wiring) {
  Folders folders = chooseFolders();
  (void)makePrivateDir(folders.dataDir);  // a failure shows where later writes happen
  openLog(folders.dataDir / "kelvane.log");

  const bool afterUpdate = noteUpdate(wiring);
  InstanceCheck instance = runningCopy(folders.dataDir, afterUpdate);
  if (!instance.runningURL.empty()) {
    if (wiring.showRunningCopy) wiring.showRunningCopy(instance.runningURL, folders.dataDir);
    return 0;
  }
  if (!instance.holder && instance.lockError.empty()) {
    // Another copy holds the folder and does not answer: starting beside it would clear its
    // downloads and take its page address.
    logLine("instance: the copy holding " + platform::utf8(folders.dataDir) + " does not answer");
    if (wiring.tellStartFailure)
      wiring.tellStartFailure(datamsg::kCopyNotAnswering);
    else
      platform::printLine(datamsg::kCopyNotAnswering);
    return 1;
  }
  if (!instance.lockError.empty()) logLine("instance lock: " + instance.lockError);
  if (instance.holder) rotateLog(folders.dataDir / "kelvane.log");

  Run& run = prepare(wiring, std::move(folders));
  if (auto st = serve(wiring, run); !st) {
    logLine("listen: " + st.error().text());
    return 1;
  }
  startLoops(wiring, run);
  openPage(wiring, run);
  finish(wiring, run, mainLoop(wiring, run));
  return 0;
}

}  // namespace kelvane
