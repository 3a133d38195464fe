#include "run.h"

#include <condition_variable>
#include <thread>

#include "files.h"
#include "instance.h"
#include "log.h"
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
    std::lock_guard lock(app.mu);
    for (const auto& j : app.jobs) {
      if (j->Kind != "download" || j->Done || !j->cancel) continue;
      j->cancel->cancel();
      j->Done = true;
      j->Canceled = true;
      j->Stage = "canceled";
    }
  }
  // Give a running ipatool operation a moment to clean up after its cancellation.
  auto released = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto flag = std::make_shared<bool>(false);
  std::thread([&app, released, flag] {
    // Let go of the lock before signalling, so nothing touches app after quit returns.
    { std::lock_guard op(app.opMu); }
    std::lock_guard lock(released->first);
    *flag = true;
    released->second.notify_all();
  }).detach();
  {
    std::unique_lock lock(released->first);
    released->second.wait_for(lock, 5s, [&] { return *flag; });
  }
  server.shutdown(3s);
}

int runKelvane(const Wiring& wiring) {
  Folders folders = chooseFolders();
  (void)makePrivateDir(folders.dataDir);  // a failure shows where later writes happen
  openLog(folders.dataDir / "kelvane.log");

  const bool afterUpdate = !platform::getEnv("KELVANE_UPDATED").empty();
  if (afterUpdate) {
    platform::unsetEnv("KELVANE_UPDATED");
    setJustUpdated();
    if (wiring.removeOldExe) std::thread(wiring.removeOldExe).detach();
  }
  InstanceCheck instance = runningCopy(folders.dataDir, afterUpdate);
  if (!instance.runningURL.empty()) {
    if (wiring.openAppWindow) wiring.openAppWindow(instance.runningURL, folders.dataDir);
    return 0;
  }

  App app(folders);
  std::error_code ec;
  std::filesystem::remove_all(app.libDir / "incoming", ec);
  for (const auto& step : wiring.prepare) step(app);
  app.loadPrefs();

  const std::string token = makeToken();
  std::unique_ptr<HttpServer> server = wiring.makeServer(app, token);
  auto port = server->listen(platform::getEnv("KELVANE_PORT"));
  if (!port) {
    logLine("listen: " + port.error().text());
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/?t=" + token;
  if (!platform::getEnv("KELVANE_PRINT_URL").empty()) platform::printLine(url);
  const auto instanceFile = app.dataDir / "instance.url";
  if (auto st = writeFileAtomic(instanceFile, url); !st) logLine("instance: " + st.error().text());
  server->start();

  Cancel stopLoops;
  for (const auto& loop : wiring.loops) std::thread([&app, loop, stopLoops] { loop(app, stopLoops); }).detach();

  std::unique_ptr<BrowserProcess> browser;
  if (wiring.openAppWindow) browser = wiring.openAppWindow(url, app.dataDir);
  const auto started = Clock::now();
  auto browserExited = std::make_shared<std::atomic<bool>>(false);
  if (browser) {
    std::thread([b = std::move(browser), browserExited] {
      b->wait();
      browserExited->store(true);
      notifyMainLoop();
    }).detach();
  }

  bool restart = false;
  auto nextTick = Clock::now() + 1s;
  for (;;) {
    waitMainLoop(nextTick);
    if (windowClosedRaised()) break;
    if (browserExited->exchange(false) && browserExitEndsRun(Clock::now() - started)) break;
    if (Clock::now() < nextTick) continue;
    nextTick += 1s;
    if (wiring.restartWanted && wiring.restartWanted(app)) {
      restart = true;
      break;
    }
    std::optional<Clock::time_point> lastPing;
    {
      std::lock_guard lock(app.mu);
      lastPing = app.lastPing;
    }
    // closedByUser takes mu itself.
    TickFacts facts{Clock::now() - started, std::nullopt, app.closedByUser()};
    if (lastPing) facts.sincePing = Clock::now() - *lastPing;
    if (tickWantsQuit(facts)) break;
  }

  if (restart) {
    std::this_thread::sleep_for(2s);
    if (wiring.startNewExe)
      if (auto st = wiring.startNewExe(); !st) logLine("update: " + st.error().text());
  }
  stopLoops.cancel();
  quit(app, *server);
  std::filesystem::remove(instanceFile, ec);
  return 0;
}

}  // namespace kelvane
