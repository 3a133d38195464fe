// The page on Windows: our own window hosting the WebView2 control, else Microsoft Edge in app
// mode, else the default browser; and the Explorer and URL shell helpers.
//
// We carry no WebView2 loader library. The installed runtime is found through the registry,
// its EmbeddedBrowserWebView.dll is loaded directly, and its COM interfaces are driven by
// vtable slot, which keeps the executable free of the SDK and its loader.
#include "window_win.h"

#include <dwmapi.h>
#include <objbase.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/files.h"
#include "core/prefs.h"
#include "core/log.h"
#include "core/signals.h"
#include "platform/platform.h"
#include "platform/win/common.h"
#include "window.h"

namespace kelvane::window {
namespace win {

namespace fs = std::filesystem;

namespace {

// ---- Handlers -----------------------------------------------------------------------------

template <class A, class B>
struct ComHandler {
  const void* const* vtable;  // must stay the first word: callers read the vtable from it
  std::function<HRESULT(A, B)> invoke;

  static HRESULT STDMETHODCALLTYPE queryInterface(ComHandler* self, const GUID*, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = self;
    return S_OK;
  }
  static ULONG STDMETHODCALLTYPE addRef(ComHandler*) { return 1; }
  static ULONG STDMETHODCALLTYPE release(ComHandler*) { return 1; }
  static HRESULT STDMETHODCALLTYPE invokeEntry(ComHandler* self, A a, B b) { return self->invoke(a, b); }

  static const void* const* table() {
    static const void* const entries[] = {
        reinterpret_cast<const void*>(&queryInterface),
        reinterpret_cast<const void*>(&addRef),
        reinterpret_cast<const void*>(&release),
        reinterpret_cast<const void*>(&invokeEntry),
    };
    return entries;
  }
};

// Never destroyed, not even at exit: the runtime may still hold a handler then.
std::mutex& handlersMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::vector<std::shared_ptr<void>>& handlers() {
  static auto* list = new std::vector<std::shared_ptr<void>>;
  return *list;
}

template <class A, class B>
void* newComHandler(std::function<HRESULT(A, B)> invoke) {
  auto handler = std::make_shared<ComHandler<A, B>>(ComHandler<A, B>{ComHandler<A, B>::table(), std::move(invoke)});
  std::lock_guard lock(handlersMu());
  handlers().push_back(handler);
  return handler.get();
}

// ---- Small helpers ------------------------------------------------------------------------

std::string hex32(HRESULT value) {
  char buf[16];
  auto end = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(value), 16).ptr;
  return std::string(buf, end);
}

// The Edge app window of the page; the main loop waits for it to end.
class EdgeProcess : public BrowserProcess {
 public:
  explicit EdgeProcess(HANDLE process) : process_(process) {}
  void wait() override { WaitForSingleObject(process_.get(), INFINITE); }

 private:
  platform::win::Handle process_;
};

// Starts a program of the desktop as the user would: with its window shown as usual (the
// platform layer's hidden start would hide the very window these programs are started for).
// Returns the process handle, or null.
HANDLE startProgram(const fs::path& program, const std::vector<std::string>& args) {
  std::wstring line = platform::win::commandLine(program.wstring(), args);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
    return nullptr;
  CloseHandle(info.hThread);
  return info.hProcess;
}

// Explorer and rundll32 from the system's own folders, never from a folder on PATH.
void startShellProgram(bool inSystemFolder, const wchar_t* name, const std::vector<std::string>& args) {
  wchar_t folder[MAX_PATH];
  UINT n = inSystemFolder ? GetSystemDirectoryW(folder, MAX_PATH) : GetWindowsDirectoryW(folder, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  if (HANDLE process = startProgram(fs::path(std::wstring(folder, n)) / name, args)) CloseHandle(process);
}

void openWithDefaultHandler(const std::string& url) {
  startShellProgram(true, L"rundll32.exe", {"url.dll,FileProtocolHandler", url});
}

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

// ---- The WebView2 host window -------------------------------------------------------------

using CreateEnvironmentExport = HRESULT(STDMETHODCALLTYPE*)(int, int, const wchar_t*, void*, void*);
constexpr const char* kCreateEnvironmentExport = "CreateWebViewEnvironmentWithOptionsInternal";

// EventRegistrationToken of add_NavigationCompleted; we never unregister, so it is not kept.
struct RegistrationToken {
  std::int64_t value;
};

class AppWindow : public std::enable_shared_from_this<AppWindow> {
 public:
  explicit AppWindow(std::string url) : url_(std::move(url)) {}

  // The window thread: creates the window, starts WebView2 and runs the message loop until
  // the window is gone.
  void run(const fs::path& library, const fs::path& dataDir);
  // The first readiness report, or nothing when none came within `limit`.
  std::optional<bool> waitReady(std::chrono::milliseconds limit);
  // Gives the window up from any thread: later callbacks do nothing and the window closes
  // without ending the program.
  void abandon();

  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

 private:
  bool start(const fs::path& library, const fs::path& dataDir);
  void report(bool ok, const std::string& message);
  HRESULT environmentCompleted(HRESULT result, void* environment, void* controllerCompleted);
  HRESULT controllerCompleted(HRESULT result, void* controller);
  void setBackground(ComObject controller);
  void fit();
  LRESULT proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  std::atomic<HWND> hwnd_{nullptr};
  ComObject controller_;  // window thread only
  std::string url_;
  bool dark_ = false;
  bool reported_ = false;  // window thread only
  std::atomic<bool> failed_{false};

  std::mutex readyMu_;
  std::condition_variable readyCv_;
  std::optional<bool> ready_;  // holds one report; the window thread never waits on it
};

void AppWindow::run(const fs::path& library, const fs::path& dataDir) {
  // This runs on a thread of its own for its whole life: the COM apartment and the window
  // both belong to the thread that made them. Both results are ignored: a second call in the
  // process, or an older Windows, still leaves a usable window.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  dark_ = windowIsDark(dataDir);
  HBRUSH brush = CreateSolidBrush(dark_ ? RGB(10, 10, 10) : RGB(255, 255, 255));
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.style = 0;
  windowClass.lpfnWndProc = &AppWindow::windowProc;
  windowClass.hInstance = instance;
  windowClass.hIcon = loadIcon(kBigIcon);
  windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  windowClass.hbrBackground = brush;
  windowClass.lpszClassName = kWindowClass;
  windowClass.hIconSm = loadIcon(kSmallIcon);
  if (!RegisterClassExW(&windowClass)) {
    DeleteObject(brush);
    report(false, "register class");
    return;
  }
  // The class goes with the window, so that a later attempt in this process registers its
  // own (with the theme of that moment).
  auto cleanUp = [&] {
    UnregisterClassW(kWindowClass, instance);
    DeleteObject(brush);
  };

  UINT dpi = GetDpiForSystem();
  Placement place = windowPlace(dpi ? dpi : kBaseDpi);
  HWND window = CreateWindowExW(0, kWindowClass, kWindowTitle, kWindowStyle, place.x, place.y, place.width,
                                place.height, nullptr, nullptr, instance, this);
  if (!window) {
    cleanUp();
    report(false, "create window");
    return;
  }
  hwnd_.store(window);
  // Given up while the window was being made: abandon() may have found no window to close.
  if (failed_.load()) {
    DestroyWindow(window);
    cleanUp();
    return;
  }

  // The title bar is dark whatever the theme; Windows versions that do not know an attribute
  // refuse it and keep their default.
  const DWORD darkMode = 1, black = 0x00000000, white = 0x00FFFFFF;
  DwmSetWindowAttribute(window, kDwmUseImmersiveDarkMode, &darkMode, sizeof darkMode);
  DwmSetWindowAttribute(window, kDwmCaptionColor, &black, sizeof black);
  DwmSetWindowAttribute(window, kDwmTextColor, &white, sizeof white);

  if (!start(library, dataDir)) {
    DestroyWindow(window);
    cleanUp();
    return;
  }

  MSG message;
  for (;;) {
    BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0 || got == -1) break;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  // A window we gave up on closes quietly; only the user's close ends the program.
  if (!failed_.load()) raiseWindowClosed();
  cleanUp();
}

bool AppWindow::start(const fs::path& library, const fs::path& dataDir) {
  HMODULE runtime = LoadLibraryW(library.c_str());
  if (!runtime) {
    const DWORD code = GetLastError();  // before anything else may change it
    report(false, "load " + platform::utf8(library) + ": " + platform::win::errorText(code));
    return false;
  }
  auto create = reinterpret_cast<CreateEnvironmentExport>(
      reinterpret_cast<void*>(GetProcAddress(runtime, kCreateEnvironmentExport)));
  if (!create) {
    report(false, std::string(kCreateEnvironmentExport) + ": " + platform::win::errorText(GetLastError()));
    return false;
  }

  auto self = shared_from_this();
  void* controllerDone = newResultHandler([self](HRESULT result, void* controller) {
    return self->controllerCompleted(result, controller);
  });
  void* environmentDone = newResultHandler([self, controllerDone](HRESULT result, void* environment) {
    return self->environmentCompleted(result, environment, controllerDone);
  });

  std::wstring userData = (dataDir / L"webview").wstring();
  HRESULT result = create(1, 0, userData.c_str(), nullptr, environmentDone);
  if (result != S_OK) {
    report(false, "environment " + hex32(result));
    return false;
  }
  return true;
}

HRESULT AppWindow::environmentCompleted(HRESULT result, void* environment, void* controllerCompleted) {
  if (failed_.load()) return S_OK;
  if (result != S_OK || !environment) {
    report(false, "environment " + hex32(result));
    return S_OK;
  }
  HRESULT created = ComObject(environment).call(slot::Environment_CreateCoreWebView2Controller, hwnd_.load(),
                                                 controllerCompleted);
  if (created != S_OK) report(false, "create controller " + hex32(created));
  return S_OK;
}

HRESULT AppWindow::controllerCompleted(HRESULT result, void* rawController) {
  if (failed_.load()) return S_OK;
  if (result != S_OK || !rawController) {
    report(false, "controller " + hex32(result));
    return S_OK;
  }
  ComObject controller(rawController);
  controller.call(slot::AddRef);
  controller_ = controller;
  setBackground(controller);

  // The window becomes visible only now, so a failed attempt never shows an empty window.
  HWND window = hwnd_.load();
  ShowWindow(window, SW_SHOW);
  fit();
  controller.call(slot::Controller_put_IsVisible, BOOL{TRUE});

  void* rawWebView = nullptr;
  controller.call(slot::Controller_get_CoreWebView2, &rawWebView);
  if (!rawWebView) {
    report(false, "no web view");
    return S_OK;
  }
  ComObject webview(rawWebView);

  void* rawSettings = nullptr;
  webview.call(slot::WebView_get_Settings, &rawSettings);
  if (rawSettings) {
    ComObject settings(rawSettings);
    settings.call(slot::Settings_put_IsStatusBarEnabled, BOOL{FALSE});
    settings.call(slot::Settings_put_AreDevToolsEnabled, BOOL{FALSE});
    settings.call(slot::Settings_put_IsZoomControlEnabled, BOOL{FALSE});
  }

  // The page polls the program itself once loaded; the outcome of the navigation is only
  // worth a log line.
  void* navigationCompleted = newEventHandler([](void*, void* rawArgs) {
    BOOL success = FALSE;
    int status = 0;  // COREWEBVIEW2_WEB_ERROR_STATUS
    if (rawArgs) {
      ComObject args(rawArgs);
      args.call(slot::NavigationArgs_get_IsSuccess, &success);
      args.call(slot::NavigationArgs_get_WebErrorStatus, &status);
    }
    logLine(std::string("window: page loaded ") + (success ? "true" : "false") + ", status " +
            std::to_string(status));
    return S_OK;
  });
  RegistrationToken token{};
  webview.call(slot::WebView_add_NavigationCompleted, navigationCompleted, &token);

  std::wstring target = platform::win::widen(url_);
  webview.call(slot::WebView_Navigate, target.c_str());

  SetForegroundWindow(window);
  controller.call(slot::Controller_MoveFocus, kMoveFocusProgrammatic);
  report(true, "");
  return S_OK;
}

// Until the page paints, WebView2 shows its default background: make it the theme's colour
// so a dark window does not flash white.
void AppWindow::setBackground(ComObject controller) {
  void* raw = nullptr;
  if (controller.call(slot::QueryInterface, &kIID_ICoreWebView2Controller2, &raw) != S_OK || !raw) return;
  ComObject controller2(raw);
  controller2.call(slot::Controller2_put_DefaultBackgroundColor, webviewBackground(dark_));
  controller2.call(slot::Release);
}

void AppWindow::fit() {
  if (!controller_) return;
  RECT bounds{};
  GetClientRect(hwnd_.load(), &bounds);
  controller_.call(slot::Controller_put_Bounds, bounds);
}

void AppWindow::report(bool ok, const std::string& message) {
  if (!message.empty()) logLine("window: " + message);
  if (!reported_) {
    reported_ = true;
    {
      std::lock_guard lock(readyMu_);
      ready_ = ok;
    }
    readyCv_.notify_all();
  }
  if (!ok) abandon();
}

std::optional<bool> AppWindow::waitReady(std::chrono::milliseconds limit) {
  std::unique_lock lock(readyMu_);
  readyCv_.wait_for(lock, limit, [&] { return ready_.has_value(); });
  return ready_;
}

void AppWindow::abandon() {
  failed_.store(true);
  if (HWND window = hwnd_.load()) PostMessageW(window, WM_CLOSE, 0, 0);
}

LRESULT CALLBACK AppWindow::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // These need no window state; WM_GETMINMAXINFO even arrives before WM_NCCREATE.
  switch (message) {
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_GETMINMAXINFO:
      reinterpret_cast<MINMAXINFO*>(lParam)->ptMinTrackSize = minimumTrackSize(GetDpiForWindow(window));
      return 0;
    case WM_DPICHANGED: {
      const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
      SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_NCCREATE:
      SetWindowLongPtrW(window, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams));
      break;
    default:
      break;
  }
  if (auto* self = reinterpret_cast<AppWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA)))
    return self->proc(window, message, wParam, lParam);
  return DefWindowProcW(window, message, wParam, lParam);
}

LRESULT AppWindow::proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_MOVE:
      if (controller_) controller_.call(slot::Controller_NotifyParentWindowPositionChanged);
      break;
    case WM_SIZE:
      fit();
      break;
    case WM_ACTIVATE:
      if (LOWORD(wParam) != 0 && controller_) controller_.call(slot::Controller_MoveFocus, kMoveFocusProgrammatic);
      break;
    case WM_CLOSE:
      if (controller_) {
        controller_.call(slot::Controller_Close);
        controller_ = ComObject();
      }
      DestroyWindow(window);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

void* newResultHandler(std::function<HRESULT(HRESULT, void*)> invoke) { return newComHandler(std::move(invoke)); }
void* newEventHandler(std::function<HRESULT(void*, void*)> invoke) { return newComHandler(std::move(invoke)); }

// ---- Pure rules ---------------------------------------------------------------------------

Placement windowPlace(UINT dpi, const std::optional<RECT>& workArea) {
  int width = static_cast<int>(dpi) * kDefaultWidth / static_cast<int>(kBaseDpi);
  int height = static_cast<int>(dpi) * kDefaultHeight / static_cast<int>(kBaseDpi);
  if (!workArea) return {CW_USEDEFAULT, CW_USEDEFAULT, width, height};
  int workWidth = workArea->right - workArea->left;
  int workHeight = workArea->bottom - workArea->top;
  width = std::min(width, workWidth);
  height = std::min(height, workHeight);
  return {workArea->left + (workWidth - width) / 2, workArea->top + (workHeight - height) / 2, width, height};
}

Placement windowPlace(UINT dpi) {
  RECT work{};
  if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0)) return windowPlace(dpi, std::nullopt);
  return windowPlace(dpi, work);
}

POINT minimumTrackSize(UINT dpi) {
  LONG d = dpi ? static_cast<LONG>(dpi) : static_cast<LONG>(kBaseDpi);
  return {d * kMinimumWidth / static_cast<LONG>(kBaseDpi), d * kMinimumHeight / static_cast<LONG>(kBaseDpi)};
}

std::wstring registryString(HKEY root, const std::wstring& keyPath, const std::wstring& valueName) {
  auto value = platform::win::readRegistry(root, keyPath, valueName, 512 * sizeof(wchar_t));
  if (!value || (value->type != REG_SZ && value->type != REG_EXPAND_SZ)) return {};
  return platform::win::registryText(*value);
}

std::vector<RuntimeKey> runtimeKeys() {
  const std::wstring client = L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
  return {
      {HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\" + client},
      {HKEY_CURRENT_USER, L"Software\\Microsoft\\EdgeUpdate\\Clients\\" + client},
  };
}

fs::path webviewLibrary(std::span<const RuntimeKey> keys) {
  for (const RuntimeKey& key : keys) {
    std::wstring version = registryString(key.root, key.path, L"pv");
    std::wstring location = registryString(key.root, key.path, L"location");
    // "0.0.0.0" is what an uninstalled runtime leaves behind.
    if (version.empty() || version == L"0.0.0.0" || location.empty()) continue;
    fs::path candidate = fs::path(location) / version / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll";
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate;
  }
  return {};
}

fs::path webviewLibrary() {
  auto keys = runtimeKeys();
  return webviewLibrary(keys);
}

bool windowIsDark(const fs::path& dataDir) {
  // Only "theme" counts here, whatever the rest of the file holds: the window needs its
  // colours before the page has loaded.
  const std::string theme = readStoredPrefs(dataDir / "settings.json").prefs.Theme;
  if (theme == "dark") return true;
  if (theme == "light") return false;
  return systemIsDark();
}

bool systemIsDark() {
  auto light = platform::win::readRegistry(
      HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize", L"AppsUseLightTheme",
      sizeof(DWORD));
  if (!light || light->type != REG_DWORD || light->bytes.size() != sizeof(DWORD)) return false;
  DWORD value = 0;
  std::memcpy(&value, light->bytes.data(), sizeof value);
  return value == 0;
}

std::uint32_t webviewBackground(bool dark) {
  std::uint32_t alpha = 255, grey = dark ? 10 : 255;
  return alpha | grey << 8 | grey << 16 | grey << 24;
}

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

// ---- Windows ------------------------------------------------------------------------------

HICON loadIcon(int size) {
  return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0));
}

bool focusRunningWindow() {
  HWND window = FindWindowW(kWindowClass, nullptr);
  if (!window) return false;
  if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
  SetForegroundWindow(window);
  return true;
}

bool openOwnWindow(const std::string& url, const fs::path& dataDir, std::chrono::milliseconds limit) {
  fs::path library;
  if (platform::getEnv("KELVANE_NO_WEBVIEW").empty()) library = webviewLibrary();
  if (library.empty()) {
    logLine("window: no WebView2 runtime");
    return false;
  }
  auto window = std::make_shared<AppWindow>(url);
  std::thread([window, library, dataDir] { window->run(library, dataDir); }).detach();

  std::optional<bool> ready = window->waitReady(limit);
  if (!ready) {
    logLine("window: WebView2 is too slow");
    window->abandon();
    return false;
  }
  if (!*ready) return false;
  // Edge's profile from an earlier fallback is of no further use.
  std::error_code ec;
  fs::remove_all(dataDir / "window", ec);
  return true;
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
  if (std::filesystem::path edge = win::findEdge(); !edge.empty()) {
    if (HANDLE process = win::startProgram(edge, win::edgeArguments(url, dataDir))) {
      std::thread(win::keepWindowIcon).detach();
      return std::make_unique<win::EdgeProcess>(process);
    }
  }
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
