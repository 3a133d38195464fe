// The WebView2 host: our own window with the WebView2 control in it, and where the installed
// runtime is found.
//
// We carry no WebView2 loader library. The installed runtime is found through the registry,
// its EmbeddedBrowserWebView.dll is loaded directly, and its COM interfaces are used through
// the declarations in webview2.h, which keeps the executable free of the SDK and its loader.
#include <dwmapi.h>
#include <objbase.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/signals.h"
#include "platform/platform.h"
#include "platform/win/common.h"
#include "window_win.h"

namespace kelvane::window::win {

namespace fs = std::filesystem;
using namespace webview2;

namespace {

// ---- Handlers -----------------------------------------------------------------------------

// A handler of `Interface`, whose one method after IUnknown's is Invoke(A, B). The runtime only
// ever hands handlers back to us through Invoke, so QueryInterface answers with the handler
// itself for every interface id and there is no reference counting: each handler is kept in a
// process-wide list and lives until the process ends.
template <class Interface, class A, class B>
class Handler final : public Interface {
 public:
  explicit Handler(std::function<HRESULT(A, B)> invoke) : invoke_(std::move(invoke)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = this;
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE Invoke(A a, B b) override { return invoke_(a, b); }

 private:
  std::function<HRESULT(A, B)> invoke_;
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

template <class Interface, class A, class B>
Interface* newHandler(std::function<HRESULT(A, B)> invoke) {
  auto handler = std::make_shared<Handler<Interface, A, B>>(std::move(invoke));
  std::lock_guard lock(handlersMu());
  handlers().push_back(handler);
  return handler.get();
}

std::string hex32(HRESULT value) {
  char buf[16];
  auto end = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(value), 16).ptr;
  return std::string(buf, end);
}

// ---- The WebView2 host window -------------------------------------------------------------

using CreateEnvironmentExport = HRESULT(STDMETHODCALLTYPE*)(
    int, int, const wchar_t*, void*, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
constexpr const char* kCreateEnvironmentExport = "CreateWebViewEnvironmentWithOptionsInternal";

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
  HRESULT environmentCompleted(HRESULT result, ICoreWebView2Environment* environment,
                               ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* controllerCompleted);
  HRESULT controllerCompleted(HRESULT result, ICoreWebView2Controller* controller);
  void setBackground(ICoreWebView2Controller* controller);
  void fit();
  LRESULT proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  std::atomic<HWND> hwnd_{nullptr};
  ICoreWebView2Controller* controller_ = nullptr;  // window thread only; one reference held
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
  auto* controllerDone = newControllerHandler([self](HRESULT result, ICoreWebView2Controller* controller) {
    return self->controllerCompleted(result, controller);
  });
  auto* environmentDone =
      newEnvironmentHandler([self, controllerDone](HRESULT result, ICoreWebView2Environment* environment) {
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

HRESULT AppWindow::environmentCompleted(
    HRESULT result, ICoreWebView2Environment* environment,
    ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* controllerCompleted) {
  if (failed_.load()) return S_OK;
  if (result != S_OK || !environment) {
    report(false, "environment " + hex32(result));
    return S_OK;
  }
  HRESULT created = environment->CreateCoreWebView2Controller(hwnd_.load(), controllerCompleted);
  if (created != S_OK) report(false, "create controller " + hex32(created));
  return S_OK;
}

HRESULT AppWindow::controllerCompleted(HRESULT result, ICoreWebView2Controller* controller) {
  if (failed_.load()) return S_OK;
  if (result != S_OK || !controller) {
    report(false, "controller " + hex32(result));
    return S_OK;
  }
  controller->AddRef();
  controller_ = controller;
  setBackground(controller);

  // The window becomes visible only now, so a failed attempt never shows an empty window.
  HWND window = hwnd_.load();
  ShowWindow(window, SW_SHOW);
  fit();
  controller->put_IsVisible(TRUE);

  ICoreWebView2* webview = nullptr;
  controller->get_CoreWebView2(&webview);
  if (!webview) {
    report(false, "no web view");
    return S_OK;
  }

  ICoreWebView2Settings* settings = nullptr;
  webview->get_Settings(&settings);
  if (settings) {
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
  }

  // The page polls the program itself once loaded; the outcome of the navigation is only
  // worth a log line.
  auto* navigationCompleted = newNavigationHandler([](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
    BOOL success = FALSE;
    int status = 0;  // COREWEBVIEW2_WEB_ERROR_STATUS
    if (args) {
      args->get_IsSuccess(&success);
      args->get_WebErrorStatus(&status);
    }
    logLine(std::string("window: page loaded ") + (success ? "true" : "false") + ", status " + std::to_string(status));
    return S_OK;
  });
  RegistrationToken token{};
  webview->add_NavigationCompleted(navigationCompleted, &token);

  std::wstring target = platform::win::widen(url_);
  webview->Navigate(target.c_str());

  SetForegroundWindow(window);
  controller->MoveFocus(kMoveFocusProgrammatic);
  report(true, "");
  return S_OK;
}

// Until the page paints, WebView2 shows its default background: make it the theme's colour
// so a dark window does not flash white.
void AppWindow::setBackground(ICoreWebView2Controller* controller) {
  void* raw = nullptr;
  if (controller->QueryInterface(kIID_ICoreWebView2Controller2, &raw) != S_OK || !raw) return;
  auto* controller2 = static_cast<ICoreWebView2Controller2*>(raw);
  controller2->put_DefaultBackgroundColor(webviewBackground(dark_));
  controller2->Release();
}

void AppWindow::fit() {
  if (!controller_) return;
  RECT bounds{};
  GetClientRect(hwnd_.load(), &bounds);
  controller_->put_Bounds(bounds);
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
    case WM_DESTROY: PostQuitMessage(0); return 0;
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
    default: break;
  }
  if (auto* self = reinterpret_cast<AppWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA)))
    return self->proc(window, message, wParam, lParam);
  return DefWindowProcW(window, message, wParam, lParam);
}

LRESULT AppWindow::proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_MOVE:
      if (controller_) controller_->NotifyParentWindowPositionChanged();
      break;
    case WM_SIZE: fit(); break;
    case WM_ACTIVATE:
      if (LOWORD(wParam) != 0 && controller_) controller_->MoveFocus(kMoveFocusProgrammatic);
      break;
    case WM_CLOSE:
      if (controller_) {
        controller_->Close();
        controller_ = nullptr;
      }
      DestroyWindow(window);
      return 0;
    default: break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* newEnvironmentHandler(
    std::function<HRESULT(HRESULT, ICoreWebView2Environment*)> invoke) {
  return newHandler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(std::move(invoke));
}
ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* newControllerHandler(
    std::function<HRESULT(HRESULT, ICoreWebView2Controller*)> invoke) {
  return newHandler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(std::move(invoke));
}
ICoreWebView2NavigationCompletedEventHandler* newNavigationHandler(
    std::function<HRESULT(ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*)> invoke) {
  return newHandler<ICoreWebView2NavigationCompletedEventHandler>(std::move(invoke));
}

// ---- The runtime --------------------------------------------------------------------------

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

}  // namespace kelvane::window::win
