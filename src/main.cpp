// Kelvane: puts the iPhone apps an Apple ID owns back onto the iPhone.
#include <cstdio>
#include <cstdlib>

#include "api/api.h"
#include "core/run.h"
#include "window/window.h"

int main() {
  kelvane::Wiring wiring;
  wiring.makeServer = [](kelvane::App& app, const std::string& token) { return kelvane::api::makeServer(app, token); };
  wiring.openAppWindow = kelvane::window::openAppWindow;
  int status = kelvane::runKelvane(wiring);
  std::fflush(nullptr);
  // Background work (a running installation, loops) ends with the process; nothing of it is
  // waited for or unwound.
  std::_Exit(status);
}
