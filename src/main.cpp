// Kelvane: puts the iPhone apps an Apple ID owns back onto the iPhone.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "api/api.h"
#include "core/run.h"
#include "device/installer.h"
#include "device/watcher.h"
#include "ipatool/manager.h"
#include "ipatool/update.h"
#include "library/library.h"
#include "net/proxy.h"
#include "window/window.h"

namespace {

// The subsystems of one run, made once the central record exists.
struct Subsystems {
  std::unique_ptr<kelvane::library::Library> library;
  std::unique_ptr<kelvane::Ipatool> tool;
  std::unique_ptr<kelvane::device::Watcher> watcher;
  std::unique_ptr<kelvane::device::Installer> installer;
};

}  // namespace

int main() {
  using namespace kelvane;
  net::installProxyRule();

  Subsystems sub;
  Wiring wiring;
  wiring.prepare.push_back([&](App& app) {
    sub.library = std::make_unique<library::Library>(app);
    sub.library->renameOldFiles();
    sub.tool = std::make_unique<Ipatool>(app.dataDir);
    sub.watcher = std::make_unique<device::Watcher>(app);
    sub.installer = std::make_unique<device::Installer>(app, *sub.watcher);
  });
  wiring.makeServer = [&](App& app, const std::string& token) {
    return api::makeServer(app, token, {sub.tool.get(), sub.watcher.get(), sub.installer.get(), sub.library.get()});
  };
  wiring.loops.push_back([&](App&, const Cancel& stop) { sub.watcher->deviceLoop(stop); });
  wiring.loops.push_back([&](App& app, const Cancel& stop) { ipatoolUpdateLoop(app, *sub.tool, stop); });
  wiring.openAppWindow = window::openAppWindow;

  int status = runKelvane(wiring);
  std::fflush(nullptr);
  // Background work (a running installation, the loops) ends with the process; nothing of it
  // is waited for or unwound.
  std::_Exit(status);
}
