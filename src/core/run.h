// Start-up, the main loop and shutdown. The subsystems that the core does not know plug in
// through Wiring, which the executable fills.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app.h"
#include "error.h"

namespace kelvane {

// The local HTTP server, as start-up drives it.
class HttpServer {
 public:
  virtual ~HttpServer() = default;
  // Opens the listener on "127.0.0.1:<port>" (port text as given; "0" for any free port)
  // and returns the port it got.
  [[nodiscard]] virtual Result<int> listen(const std::string& port) = 0;
  // Serves the listener on a thread of its own.
  virtual void start() = 0;
  // Graceful: the listener closes and running requests may finish, for at most `limit`.
  virtual void shutdown(std::chrono::milliseconds limit) = 0;
};

// A browser process that shows the page; its end may mean the user closed the window.
class BrowserProcess {
 public:
  virtual ~BrowserProcess() = default;
  virtual void wait() = 0;
};

struct Wiring {
  // The handler tree and server for the page token.
  std::function<std::unique_ptr<HttpServer>(App&, const std::string& token)> makeServer;
  // Shows the page; may return the browser process to watch.
  std::function<std::unique_ptr<BrowserProcess>(const std::string& url, const std::filesystem::path& dataDir)>
      openAppWindow;
  // Shows the page of a copy that already runs, from this copy, which ends right after.
  std::function<void(const std::string& url, const std::filesystem::path& dataDir)> showRunningCopy;
  // Says why this copy ends at once (another copy holds the data folder and does not answer).
  std::function<void(const std::string& text)> tellStartFailure;
  // Work done on the fresh App before the token is made (library names, profiles).
  std::vector<std::function<void(App&)>> prepare;
  // Background loops started once the server runs; they end when `stop` does.
  std::vector<std::function<void(App&, const Cancel& stop)>> loops;
  // A self-update asks for a restart; and how the new executable is started.
  std::function<bool(App&)> restartWanted;
  std::function<Status()> startNewExe;
  std::function<void()> removeOldExe;
};

// Folders from the environment (KELVANE_DATA, KELVANE_OUT) and the user's folders.
Folders chooseFolders();

// The whole life of the process; returns its exit status.
int runKelvane(const Wiring& wiring);

// 24 random bytes as 48 lower-case hexadecimal characters.
std::string makeToken();

// What the main loop knows on a tick.
struct TickFacts {
  std::chrono::steady_clock::duration sinceStart;                // since the window opener returned
  std::optional<std::chrono::steady_clock::duration> sincePing;  // nothing: the page never pinged
  bool closedByUser = false;                                     // goodbye > 3 s ago, no installation
};
// The quit rules of a tick: goodbye, pings stopped for 90 s, or no ping within 600 s.
bool tickWantsQuit(const TickFacts& f);
// A browser process that ends more than 8 s after start was closed by the user; an earlier
// end is the browser handing the window to an instance that was already running.
bool browserExitEndsRun(std::chrono::steady_clock::duration sinceStart);

// Stops what can be stopped before the process ends: downloads are cancelled, a running
// ipatool operation gets up to 5 s, and the server up to 3 s to finish.
void quit(App& app, HttpServer& server);

}  // namespace kelvane
