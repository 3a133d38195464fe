// The Windows side of the window, for the files of src/window and their tests: the WebView2
// host window (webview_host.cpp), the placement and theme rules (window_look.cpp) and the Edge
// fallback (edge_window.cpp). Nothing outside src/window and its tests includes this.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/run.h"
#include "webview2.h"

namespace kelvane::window::win {

// ---- Window constants ---------------------------------------------------------------------

inline constexpr const wchar_t* kWindowClass = L"KelvaneWindow";
inline constexpr const wchar_t* kWindowTitle = L"Kelvane";
inline constexpr DWORD kWindowStyle = WS_OVERLAPPEDWINDOW;  // 0x00CF0000, created hidden
inline constexpr int kDefaultWidth = 1080;                  // at 96 DPI
inline constexpr int kDefaultHeight = 860;
inline constexpr int kMinimumWidth = 1000;  // at 96 DPI
inline constexpr int kMinimumHeight = 700;
inline constexpr UINT kBaseDpi = 96;
// How long openOwnWindow waits for the page to start navigating before it falls back.
inline constexpr std::chrono::milliseconds kReadinessLimit{15000};
// Large and small icon sizes of the program's icon on its windows.
inline constexpr int kBigIcon = 48;
inline constexpr int kSmallIcon = 32;

// DwmSetWindowAttribute attributes for the title bar; 35 and 36 are unknown before Windows 11
// and the call then fails harmlessly.
inline constexpr DWORD kDwmUseImmersiveDarkMode = 20;
inline constexpr DWORD kDwmCaptionColor = 35;
inline constexpr DWORD kDwmTextColor = 36;

// ---- WebView2 handlers --------------------------------------------------------------------

// Handlers are COM objects of our own: QueryInterface answers with the handler itself for every
// interface id, AddRef and Release both return 1, and Invoke calls the function. WebView2 only
// ever hands them back to us through Invoke, so there is no reference counting: each handler
// is kept in a process-wide list and lives until the process ends.
webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* newEnvironmentHandler(
    std::function<HRESULT(HRESULT, webview2::ICoreWebView2Environment*)> invoke);
webview2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* newControllerHandler(
    std::function<HRESULT(HRESULT, webview2::ICoreWebView2Controller*)> invoke);
webview2::ICoreWebView2NavigationCompletedEventHandler* newNavigationHandler(
    std::function<HRESULT(webview2::ICoreWebView2*, webview2::ICoreWebView2NavigationCompletedEventArgs*)> invoke);

// ---- Pure rules ---------------------------------------------------------------------------

struct Placement {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Placement&) const = default;
};
// The window's default place at `dpi`: 1080 × 860 scaled, clamped to the work area and centred
// in it; without a work area, CW_USEDEFAULT for x and y.
Placement windowPlace(UINT dpi, const std::optional<RECT>& workArea);
// The same with the work area of the primary monitor.
Placement windowPlace(UINT dpi);
// The minimum tracking size at `dpi` (96 when 0).
POINT minimumTrackSize(UINT dpi);

// A string value of a registry key (KEY_READ, at most 1024 bytes); empty when absent.
std::wstring registryString(HKEY root, const std::wstring& keyPath, const std::wstring& valueName);

// Where the WebView2 Runtime may be registered, tried in this order.
struct RuntimeKey {
  HKEY root;
  std::wstring path;
};
std::vector<RuntimeKey> runtimeKeys();
// The runtime's EmbeddedBrowserWebView.dll from the first key with a usable version and
// location whose file exists; empty when none.
std::filesystem::path webviewLibrary(std::span<const RuntimeKey> keys);
std::filesystem::path webviewLibrary();

// The window's theme: "theme" of settings.json in `dataDir` ("dark" or "light"), else the
// system's app theme.
bool windowIsDark(const std::filesystem::path& dataDir);
bool systemIsDark();

// The packed COREWEBVIEW2_COLOR (A, R, G, B from the lowest byte up) of the page background
// while the page loads.
std::uint32_t webviewBackground(bool dark);

// msedge.exe under ProgramFiles(x86), ProgramFiles or LocalAppData, the first that exists.
std::filesystem::path findEdge();
// Edge's app-mode arguments for the page, with its own profile in `window` of the data folder.
std::vector<std::string> edgeArguments(const std::string& url, const std::filesystem::path& dataDir);
// Shows the page in Edge's app mode and keeps our icon on its window; the Edge process to wait
// for, or null when Edge is not installed or does not start.
std::unique_ptr<BrowserProcess> openEdgeWindow(const std::string& url, const std::filesystem::path& dataDir);

// ---- Windows ------------------------------------------------------------------------------

// The program's icon (resource 1 of the executable) at size × size; nullptr when it fails.
HICON loadIcon(int size);

// Brings an open window of this program to the front (restoring it when minimised).
bool focusRunningWindow();

// Shows the page in our own WebView2 window; true when it is up and navigating within
// `limit`. False (after logging why) sends the caller to the fallbacks.
bool openOwnWindow(const std::string& url, const std::filesystem::path& dataDir,
                   std::chrono::milliseconds limit = kReadinessLimit);

// One pass of the Edge icon keeper: every visible top-level window of class
// "Chrome_WidgetWin_1" titled "Kelvane" gets both icons unless it already shows `bigIcon`.
void applyIconToEdgeWindows(HICON bigIcon, HICON smallIcon);

}  // namespace kelvane::window::win
