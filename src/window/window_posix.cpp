#include "core/files.h"
#include "core/log.h"
#include "platform/platform.h"
#include "window.h"

namespace kelvane::window {

namespace {
void printURL(const std::string& url) { platform::printLine("Kelvane: " + url); }

// The text of the page that forwards to the page's address.
std::string forwardingPage(const std::string& url) {
  // The address is ours ("http://127.0.0.1:<port>/?t=<hex token>"); nothing in it needs
  // escaping in an attribute or a script string, but a quote or a backslash would end them.
  std::string safe;
  for (char c : url)
    if (c != '"' && c != '\'' && c != '\\' && c != '<' && c != '>' && c != '&') safe += c;
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" +
         safe +
         "\">\n"
         "<title>Kelvane</title></head>\n<body><a href=\"" +
         safe + "\">Kelvane</a></body></html>\n";
}

// Any local user can read another one's command lines in /proc, so the page's address with
// its token never goes on xdg-open's: the browser is given a file in the data folder, readable
// by this user only, that forwards to the address.
bool openThroughFile(const std::string& url, const std::filesystem::path& dataDir) {
  const std::filesystem::path file = dataDir / kOpenPageFile;
  if (auto st = writeFileAtomic(file, forwardingPage(url)); !st) {
    logLine("open page: " + st.error().text());
    return false;
  }
  return platform::startDetached("xdg-open", {file.string()});
}
}  // namespace

std::unique_ptr<BrowserProcess> openAppWindow(const std::string& url, const std::filesystem::path& dataDir) {
  if (!platform::getEnv("KELVANE_NO_WINDOW").empty()) {
    printURL(url);
    return nullptr;
  }
  // Without a desktop (or without xdg-open) nobody would see a browser: say where the page is.
  if (!platform::hasDesktop() || !openThroughFile(url, dataDir)) printURL(url);
  return nullptr;
}

void showRunningCopy(const std::string& url, const std::filesystem::path& dataDir) { openAppWindow(url, dataDir); }

void tellStartFailure(const std::string& text) { platform::printLine(text); }

void openFolder(const std::filesystem::path& folder) { platform::startDetached("xdg-open", {folder.string()}); }

void openURL(const std::string& url) { platform::startDetached("xdg-open", {url}); }

}  // namespace kelvane::window
