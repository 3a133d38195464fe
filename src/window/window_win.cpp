// The page on Windows: our own window hosting the WebView2 control (webview_host.cpp), else
// Microsoft Edge in app mode (edge_window.cpp), else the default browser; and the Explorer and
// URL shell helpers.
#include "core/run.h"
#include "core/signals.h"
#include "platform/platform.h"
#include "platform/start_program.h"
#include "platform/win/common.h"
#include "window.h"
#include "window_win.h"

namespace kelvane::window {
namespace win {

namespace fs = std::filesystem;

namespace {

// Explorer and rundll32 from the system's own folders, never from a folder on PATH.
void startShellProgram(bool inSystemFolder, const wchar_t* name, const std::vector<std::string>& args) {
  wchar_t folder[MAX_PATH];
  UINT n = inSystemFolder ? GetSystemDirectoryW(folder, MAX_PATH) : GetWindowsDirectoryW(folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  (void)platform::startProgram(
      {.program = fs::path(std::wstring(folder, n)) / name, .args = args, .env = std::nullopt});
}

void openWithDefaultHandler(const std::string& url) {
  startShellProgram(true, L"rundll32.exe", {"url.dll,FileProtocolHandler", url});
}

}  // namespace

bool focusRunningWindow() {
  HWND window = FindWindowW(kWindowClass, nullptr);
  if (!window) return false;
  if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
  SetForegroundWindow(window);
  return true;
}

}  // namespace win

namespace {
enum class OwnWindow { allowed, never };

std::unique_ptr<BrowserProcess> showPage(const std::string& url, const std::filesystem::path& dataDir, OwnWindow own) {
  if (!platform::getEnv("KELVANE_NO_WINDOW").empty()) {
    platform::printLine("Kelvane: " + url);
    return nullptr;
  }
  // After a self-update the window found would be the one of the copy that is just ending.
  if (!justUpdated() && win::focusRunningWindow()) return nullptr;
  if (own == OwnWindow::allowed && win::openOwnWindow(url, dataDir)) return nullptr;
  if (auto edge = win::openEdgeWindow(url, dataDir)) return edge;
  win::openWithDefaultHandler(url);
  return nullptr;
}
}  // namespace

std::unique_ptr<BrowserProcess> openAppWindow(const std::string& url, const std::filesystem::path& dataDir) {
  return showPage(url, dataDir, OwnWindow::allowed);
}

void tellStartFailure(const std::string& text) {
  platform::printLine(text);
  if (platform::getEnv("KELVANE_NO_WINDOW").empty())
    ::MessageBoxW(nullptr, platform::win::widen(text).c_str(), L"Kelvane", MB_OK | MB_ICONWARNING);
}

// The running copy fell back to Edge or the browser (its window was not ready in time at its
// start), or its window is gone: a window made here would close as this copy ends.
void showRunningCopy(const std::string& url, const std::filesystem::path& dataDir) {
  (void)showPage(url, dataDir, OwnWindow::never);
}

void openFolder(const std::filesystem::path& folder) {
  win::startShellProgram(false, L"explorer.exe", {platform::utf8(folder)});
}

void openURL(const std::string& url) { win::openWithDefaultHandler(url); }

}  // namespace kelvane::window
