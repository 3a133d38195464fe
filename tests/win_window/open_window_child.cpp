// Runs openAppWindow(url, data folder) from the command line, so that a test can see what it
// writes to standard output. Exit status 0 when no browser process came back, 3 when one did.
#include <memory>

#include "window/window.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto browser = kelvane::window::openAppWindow(argv[1], argv[2]);
  return browser ? 3 : 0;
}
