#include "platform/platform.h"
#include "window.h"

namespace kelvane::window {

namespace {
void printURL(const std::string& url) { platform::printLine("Kelvane: " + url); }
}  // namespace

std::unique_ptr<BrowserProcess> openAppWindow(const std::string& url, const std::filesystem::path&) {
  if (!platform::getEnv("KELVANE_NO_WINDOW").empty()) {
    printURL(url);
    return nullptr;
  }
  // Without a desktop (or without xdg-open) nobody would see a browser: say where the page is.
  if (!platform::hasDesktop() || !platform::startDetached("xdg-open", {url})) printURL(url);
  return nullptr;
}

void showRunningCopy(const std::string& url, const std::filesystem::path& dataDir) { openAppWindow(url, dataDir); }

void tellStartFailure(const std::string& text) { platform::printLine(text); }

void openFolder(const std::filesystem::path& folder) { platform::startDetached("xdg-open", {folder.string()}); }

void openURL(const std::string& url) { platform::startDetached("xdg-open", {url}); }

}  // namespace kelvane::window
