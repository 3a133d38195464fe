// The Windows side of the window, for window_win.cpp and its tests: the WebView2 host window
// that drives the runtime's COM interfaces by vtable slot, the placement and theme rules, and
// the Edge fallback. Nothing outside src/window and its tests includes this.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kelvane::window::win {

// ---- Window constants ---------------------------------------------------------------------

inline constexpr const wchar_t* kWindowClass = L"KelvaneWindow";
inline constexpr const wchar_t* kWindowTitle = L"Kelvane";
inline constexpr DWORD kWindowStyle = WS_OVERLAPPEDWINDOW;  // 0x00CF0000, created hidden
inline constexpr int kDefaultWidth = 1080;                   // at 96 DPI
inline constexpr int kDefaultHeight = 860;
inline constexpr int kMinimumWidth = 1000;                   // at 96 DPI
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

// ---- COM by vtable slot -------------------------------------------------------------------

// Vtable slots of the WebView2 interfaces this window uses, in Microsoft's published order.
namespace slot {
// IUnknown (every interface)
inline constexpr int QueryInterface = 0;
inline constexpr int AddRef = 1;
inline constexpr int Release = 2;
// ICoreWebView2Environment
inline constexpr int Environment_CreateCoreWebView2Controller = 3;
// ICoreWebView2Controller
inline constexpr int Controller_put_IsVisible = 4;
inline constexpr int Controller_put_Bounds = 6;
inline constexpr int Controller_MoveFocus = 12;
inline constexpr int Controller_NotifyParentWindowPositionChanged = 23;
inline constexpr int Controller_Close = 24;
inline constexpr int Controller_get_CoreWebView2 = 25;
// ICoreWebView2Controller2
inline constexpr int Controller2_put_DefaultBackgroundColor = 27;
// ICoreWebView2
inline constexpr int WebView_get_Settings = 3;
inline constexpr int WebView_Navigate = 5;
inline constexpr int WebView_add_NavigationCompleted = 15;
// ICoreWebView2Settings
inline constexpr int Settings_put_IsStatusBarEnabled = 10;
inline constexpr int Settings_put_AreDevToolsEnabled = 12;
inline constexpr int Settings_put_IsZoomControlEnabled = 18;
// ICoreWebView2NavigationCompletedEventArgs
inline constexpr int NavigationArgs_get_IsSuccess = 3;
inline constexpr int NavigationArgs_get_WebErrorStatus = 4;
}  // namespace slot

// Only the first 64 slots of a vtable are ever addressed.
inline constexpr int kMaxSlot = 63;

// IID of ICoreWebView2Controller2, asked for through QueryInterface.
inline constexpr GUID kIID_ICoreWebView2Controller2 = {
    0xC979903E, 0xD4CA, 0x4228, {0x92, 0xEB, 0x47, 0xEE, 0x3F, 0xA9, 0x6E, 0xAB}};

// COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC
inline constexpr int kMoveFocusProgrammatic = 0;

// A COM interface pointer: its first word points to the vtable.
class ComObject {
 public:
  ComObject() = default;
  explicit ComObject(void* p) : p_(p) {}
  void* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  // Calls vtable entry `slot` with the interface pointer first, then `args` as the method
  // declares them (a RECT goes by value, out-parameters as pointers).
  template <class... Args>
  HRESULT call(int slot, Args... args) const {
    using Method = HRESULT(STDMETHODCALLTYPE*)(void*, Args...);
    auto vtable = *static_cast<void* const* const*>(p_);
    return reinterpret_cast<Method>(vtable[slot])(p_, args...);
  }

 private:
  void* p_ = nullptr;
};

// Handlers are COM objects of our own with four vtable entries: QueryInterface (answers
// itself for every interface id), AddRef and Release (both return 1) and Invoke. WebView2 only
// ever hands them back to us through Invoke, so there is no reference counting: each handler
// is kept in a process-wide list and lives until the process ends.
// The environment and the controller arrive with a result code; a navigation with the web view
// and its event arguments.
void* newResultHandler(std::function<HRESULT(HRESULT, void*)> invoke);
void* newEventHandler(std::function<HRESULT(void*, void*)> invoke);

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
