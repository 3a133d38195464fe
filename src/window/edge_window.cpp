// Microsoft Edge in app mode: the page's window when our own cannot be had. Edge shows its own
// icon on the window, so a keeper puts ours back.
#include <algorithm>
#include <thread>

#include "platform/platform.h"
#include "platform/start_program.h"
#include "window_win.h"

namespace kelvane::window::win {

namespace fs = std::filesystem;

namespace {

// The Edge app window of the page; the main loop waits for it to end.
class EdgeProcess : public BrowserProcess {
 public:
  explicit EdgeProcess(std::unique_ptr<platform::StartedProgram> program) : program_(std::move(program)) {}
  void wait() override { program_->wait(); }

 private:
  std::unique_ptr<platform::StartedProgram> program_;
};

std::wstring windowString(int(WINAPI* read)(HWND, LPWSTR, int), HWND window) {
  wchar_t buf[128];
  int n = read(window, buf, 128);
  return std::wstring(buf, static_cast<std::size_t>(std::clamp(n, 0, 128)));
}

// Edge shows its own icon on an app window; ours goes back on every 1.5 s, which also covers
// Edge reloading or reopening the window. Runs until the process ends.
void keepWindowIcon() {
  HICON bigIcon = loadIcon(kBigIcon);
  HICON smallIcon = loadIcon(kSmallIcon);
  if (!bigIcon || !smallIcon) return;
  for (;;) {
    Sleep(1500);
    applyIconToEdgeWindows(bigIcon, smallIcon);
  }
}

}  // namespace

fs::path findEdge() {
  for (const char* variable : {"ProgramFiles(x86)", "ProgramFiles", "LocalAppData"}) {
    std::string root = platform::getEnv(variable);
    if (root.empty()) continue;
    fs::path edge = platform::u8path(root) / L"Microsoft" / L"Edge" / L"Application" / L"msedge.exe";
    std::error_code ec;
    if (fs::is_regular_file(edge, ec)) return edge;
  }
  return {};
}

std::vector<std::string> edgeArguments(const std::string& url, const fs::path& dataDir) {
  return {
      "--app=" + url,
      "--user-data-dir=" + platform::utf8(dataDir / L"window"),
      "--window-size=1080,860",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-features=Translate",
  };
}

void applyIconToEdgeWindows(HICON bigIcon, HICON smallIcon) {
  struct Icons {
    HICON big, small;
  } icons{bigIcon, smallIcon};
  EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        const auto& icons = *reinterpret_cast<const Icons*>(param);
        if (!IsWindowVisible(window) || windowString(GetClassNameW, window) != L"Chrome_WidgetWin_1" ||
            windowString(GetWindowTextW, window) != L"Kelvane")
          return TRUE;
        // A hung Edge window must not stall the keeper: every message gives up after 1 s.
        auto send = [window](UINT message, WPARAM wParam, LPARAM lParam) {
          DWORD_PTR result = 0;
          SendMessageTimeoutW(window, message, wParam, lParam, SMTO_ABORTIFHUNG, 1000, &result);
          return result;
        };
        if (send(WM_GETICON, ICON_BIG, 0) == reinterpret_cast<DWORD_PTR>(icons.big)) return TRUE;
        send(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icons.big));
        send(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icons.small));
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&icons));
}

std::unique_ptr<BrowserProcess> openEdgeWindow(const std::string& url, const fs::path& dataDir) {
  fs::path edge = findEdge();
  if (edge.empty()) return nullptr;
  auto started = platform::startProgram({.program = edge, .args = edgeArguments(url, dataDir), .env = std::nullopt});
  if (!started) return nullptr;
  std::thread(keepWindowIcon).detach();
  return std::make_unique<EdgeProcess>(std::move(*started));
}

}  // namespace kelvane::window::win
