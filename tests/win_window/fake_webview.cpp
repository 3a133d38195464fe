// A stand-in for the WebView2 Runtime's EmbeddedBrowserWebView.dll, built as a DLL of that
// name. It exports the environment-creation entry the window calls and answers with
// environment, controller, web view, settings and navigation-argument objects whose vtables
// record every call as "<object>.<slot>(<arguments>)". Completions are delivered like the
// runtime delivers them: later, from the calling thread's message loop.
//
// The test steers it through two more exports: fakeWebViewReset(mode) and fakeWebViewCalls.
#include <windows.h>
#include <objbase.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// The values must stay equal to RuntimeMode in fake_runtime.h, because the test passes its mode as
// an int through fakeWebViewReset.
enum Mode {
  kComplete = 0,          // everything succeeds
  kNever = 1,             // the environment never completes
  kExportFails = 2,       // the export refuses at once
  kEnvironmentFails = 3,  // the environment completes with E_ACCESSDENIED
  kControllerFails = 4,   // the controller completes with E_FAIL
  kLate = 5,              // the export takes 2 s before the environment completes
};
// Atomic because fakeWebViewReset sets it on the test's thread while the export and
// createController read it on the window's thread.
std::atomic<int> mode{kComplete};

std::mutex callsMu;
// Guarded by callsMu: record runs on the window's thread, and fakeWebViewCalls reads it on the
// test's thread.
std::vector<std::string> calls;

void record(std::string call) {
  std::lock_guard lock(callsMu);
  calls.push_back(std::move(call));
}

// A null pointer is written as "(null)" so an absent user data folder still shows in the record.
// The first call counts the terminator, so L"ab" gives n = 3 and a string of size 2.
std::string utf8(const wchar_t* text) {
  if (!text) return "(null)";
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// ---- Delivery through the caller's message loop ------------------------------------------

constexpr UINT kRunPosted = WM_APP + 7;
std::mutex postedMu;
// One queued task is run for each kRunPosted message, so a task must be queued before its message
// is posted.
std::deque<std::function<void()>> posted;
std::atomic<HWND> messageWindow{nullptr};

// Tasks run in the order they were posted, one per message. An empty queue is ignored. The task
// runs after postedMu is released, so a completion handler that calls back into a fake which posts
// again does not block on the lock.
LRESULT CALLBACK messageProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != kRunPosted) return DefWindowProcW(window, message, wParam, lParam);
  std::function<void()> task;
  {
    std::lock_guard lock(postedMu);
    if (posted.empty()) return 0;
    task = std::move(posted.front());
    posted.pop_front();
  }
  task();
  return 0;
}

// A message-only window on the calling thread: what is posted to it runs inside that
// thread's GetMessage/DispatchMessage loop.
void makeMessageWindow() {
  static const wchar_t* kClass = L"FakeWebViewMessages";
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = messageProc;
  windowClass.hInstance = GetModuleHandleW(L"EmbeddedBrowserWebView.dll");
  windowClass.lpszClassName = kClass;
  RegisterClassW(&windowClass);  // fails harmlessly when already registered
  // Each call of the export makes a new window and replaces messageWindow, so later posts run on
  // the thread that last created an environment.
  messageWindow = CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, windowClass.hInstance, nullptr);
}

// The task is queued before the message is posted, so the message never arrives before its task.
void post(std::function<void()> task) {
  {
    std::lock_guard lock(postedMu);
    posted.push_back(std::move(task));
  }
  PostMessageW(messageWindow.load(), kRunPosted, 0, 0);
}

// Calls a handler of the program as the runtime does: holds a reference across Invoke.
template <class A, class B>
void invokeLater(void* handler, A a, B b) {
  // Slots 1, 2 and 3 are AddRef, Release and Invoke in a COM handler's vtable. The AddRef taken
  // now is matched by the Release after Invoke, so the handler stays alive until the posted call
  // has run.
  auto vtable = *static_cast<void* const* const*>(handler);
  reinterpret_cast<ULONG(STDMETHODCALLTYPE*)(void*)>(vtable[1])(handler);
  post([handler, a, b] {
    auto table = *static_cast<void* const* const*>(handler);
    reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(void*, A, B)>(table[3])(handler, a, b);
    reinterpret_cast<ULONG(STDMETHODCALLTYPE*)(void*)>(table[2])(handler);
  });
}

// ---- Recording objects --------------------------------------------------------------------

struct Fake {
  // The table pointer comes first so that a Fake* reads like a COM interface pointer to the
  // caller.
  const void* const* vtable;
  const char* name;
};

// For example, put_Bounds on the controller with 0,0,800,600 is recorded as
// "controller.6(0,0,800,600)".
void recordCall(Fake* self, int slot, const std::string& args = "") {
  record(std::string(self->name) + "." + std::to_string(slot) + "(" + args + ")");
}

using Table = std::array<const void*, 64>;

// Fills every slot that models no method, so a call the fake does not expect shows up as
// "<name>.<N>(unexpected)" and fails with E_NOTIMPL.
template <int N>
HRESULT STDMETHODCALLTYPE unexpected(Fake* self) {
  recordCall(self, N, "unexpected");
  return E_NOTIMPL;
}
template <int... N>
Table unexpectedTable(std::integer_sequence<int, N...>) {
  return {reinterpret_cast<const void*>(&unexpected<N>)...};
}

// Each object is a single static instance that is handed out again on every request.
Fake fakeEnvironment{nullptr, "environment"};
Fake fakeController{nullptr, "controller"};  // ICoreWebView2Controller2 as well
Fake fakeWebView{nullptr, "webview"};
Fake fakeSettings{nullptr, "settings"};
Fake fakeNavigation{nullptr, "navigation"};
// Set by add_NavigationCompleted and cleared by fakeWebViewReset. Only the handler that was added
// last is kept.
void* navigationHandler = nullptr;

// Records the IID in its braced string form and answers with the same object for any IID. That is
// how the controller also serves as ICoreWebView2Controller2, whose slot 27 is filled in its
// table.
HRESULT STDMETHODCALLTYPE queryInterface(Fake* self, const GUID* iid, void** out) {
  wchar_t text[64] = L"";
  StringFromGUID2(*iid, text, 64);
  recordCall(self, 0, utf8(text));
  *out = self;
  return S_OK;
}
// The counts are fixed because the objects are static and are never freed.
ULONG STDMETHODCALLTYPE addRef(Fake* self) {
  recordCall(self, 1);
  return 2;
}
ULONG STDMETHODCALLTYPE release(Fake* self) {
  recordCall(self, 2);
  return 1;
}

// TRUE is recorded as 1, so put_IsVisible(TRUE) becomes "controller.4(1)".
template <int N>
HRESULT STDMETHODCALLTYPE putBool(Fake* self, BOOL value) {
  recordCall(self, N, std::to_string(value));
  return S_OK;
}
template <int N>
HRESULT STDMETHODCALLTYPE noArguments(Fake* self) {
  recordCall(self, N);
  return S_OK;
}
// Hands out the static Object without taking a reference.
template <int N, Fake* Object>
HRESULT STDMETHODCALLTYPE getObject(Fake* self, void** out) {
  recordCall(self, N);
  *out = Object;
  return S_OK;
}

// Records the parent's window class so a test can check where the controller is hosted. It returns
// S_OK at once and posts the result: fakeController, or E_FAIL with null in kControllerFails.
HRESULT STDMETHODCALLTYPE createController(Fake* self, HWND parent, void* handler) {
  wchar_t className[64] = L"";
  GetClassNameW(parent, className, 64);
  recordCall(self, 3, utf8(className));
  if (mode == kControllerFails)
    invokeLater<HRESULT, void*>(handler, E_FAIL, nullptr);
  else
    invokeLater<HRESULT, void*>(handler, S_OK, &fakeController);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE putBounds(Fake* self, RECT r) {
  recordCall(self, 6,
             std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
                 std::to_string(r.bottom));
  return S_OK;
}
HRESULT STDMETHODCALLTYPE moveFocus(Fake* self, int reason) {
  recordCall(self, 12, std::to_string(reason));
  return S_OK;
}
// Recorded as eight lowercase hex digits, so 0x00ffffff becomes "00ffffff".
HRESULT STDMETHODCALLTYPE putDefaultBackgroundColor(Fake* self, std::uint32_t color) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x", color);
  recordCall(self, 27, hex);
  return S_OK;
}

// One completion is posted per navigation, with the web view as sender, but only after a handler
// was added.
HRESULT STDMETHODCALLTYPE navigate(Fake* self, const wchar_t* uri) {
  recordCall(self, 5, utf8(uri));
  if (navigationHandler) invokeLater<void*, void*>(navigationHandler, &fakeWebView, &fakeNavigation);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE addNavigationCompleted(Fake* self, void* handler, std::int64_t* token) {
  recordCall(self, 15);
  navigationHandler = handler;
  *token = 42;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE getIsSuccess(Fake* self, BOOL* success) {
  recordCall(self, 3);
  *success = TRUE;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE getWebErrorStatus(Fake* self, int* status) {
  recordCall(self, 4);
  *status = 0;  // COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN, what a successful navigation reports
  return S_OK;
}

template <class F>
const void* entry(F f) {
  return reinterpret_cast<const void*>(f);
}

// All 64 slots start as unexpected. Only the three IUnknown slots are shared by every object.
Table baseTable() {
  Table t = unexpectedTable(std::make_integer_sequence<int, 64>());
  t[0] = entry(&queryInterface);
  t[1] = entry(&addRef);
  t[2] = entry(&release);
  return t;
}

// The indices count the three IUnknown slots, so slot 3 is each interface's first own method.
struct Tables {
  Table environment = baseTable(), controller = baseTable(), webview = baseTable(), settings = baseTable(),
        navigation = baseTable();
  Tables() {
    environment[3] = entry(&createController);  // CreateCoreWebView2Controller

    controller[4] = entry(&putBool<4>);                    // put_IsVisible
    controller[6] = entry(&putBounds);                     // put_Bounds
    controller[12] = entry(&moveFocus);                    // MoveFocus
    controller[23] = entry(&noArguments<23>);              // NotifyParentWindowPositionChanged
    controller[24] = entry(&noArguments<24>);              // Close
    controller[25] = entry(&getObject<25, &fakeWebView>);  // get_CoreWebView2
    controller[27] = entry(&putDefaultBackgroundColor);    // ICoreWebView2Controller2::put_DefaultBackgroundColor

    webview[3] = entry(&getObject<3, &fakeSettings>);  // get_Settings
    webview[5] = entry(&navigate);                     // Navigate
    webview[15] = entry(&addNavigationCompleted);      // add_NavigationCompleted

    settings[10] = entry(&putBool<10>);  // put_IsStatusBarEnabled
    settings[12] = entry(&putBool<12>);  // put_AreDevToolsEnabled
    settings[18] = entry(&putBool<18>);  // put_IsZoomControlEnabled

    navigation[3] = entry(&getIsSuccess);       // get_IsSuccess
    navigation[4] = entry(&getWebErrorStatus);  // get_WebErrorStatus
  }
};

void prepareObjects() {
  // Built once on first use. Later calls only store the same pointers again.
  static Tables tables;
  fakeEnvironment.vtable = tables.environment.data();
  fakeController.vtable = tables.controller.data();
  fakeWebView.vtable = tables.webview.data();
  fakeSettings.vtable = tables.settings.data();
  fakeNavigation.vtable = tables.navigation.data();
}

}  // namespace

// The objects must have their tables before any of them is handed out. In kNever nothing is
// posted, so the handler is never called; in kExportFails no message window is made. kLate blocks
// the calling thread for 2 s before it posts.
extern "C" __attribute__((dllexport)) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    int first, int second, const wchar_t* userDataFolder, void* options, void* handler) {
  prepareObjects();
  record("export(" + std::to_string(first) + "," + std::to_string(second) + "," + utf8(userDataFolder) + "," +
         (options ? "options" : "null") + ")");
  switch (mode.load()) {
    case kExportFails: return E_FAIL;
    case kNever: return S_OK;
    case kLate:
      makeMessageWindow();
      Sleep(2000);
      invokeLater<HRESULT, void*>(handler, S_OK, &fakeEnvironment);
      return S_OK;
    case kEnvironmentFails:
      makeMessageWindow();
      invokeLater<HRESULT, void*>(handler, E_ACCESSDENIED, nullptr);
      return S_OK;
    default:
      makeMessageWindow();
      invokeLater<HRESULT, void*>(handler, S_OK, &fakeEnvironment);
      return S_OK;
  }
}

// Posted tasks that are still queued are left in place. Only the recorded calls, the navigation
// handler and the mode are reset.
extern "C" __attribute__((dllexport)) void fakeWebViewReset(int newMode) {
  std::lock_guard lock(callsMu);
  calls.clear();
  navigationHandler = nullptr;
  mode = newMode;
}

// Copies the recorded calls, one a line, into `out`; returns the size the text needs.
extern "C" __attribute__((dllexport)) std::size_t fakeWebViewCalls(char* out, std::size_t size) {
  std::lock_guard lock(callsMu);
  std::string text;
  for (const auto& call : calls) text += call + "\n";
  // The returned size counts the terminator, so a first call with (nullptr, 0) tells the caller
  // how large a buffer to make. Two calls "a.1()" and "b.2()" give 12 characters and a return of
  // 13.
  if (out && size > text.size()) std::memcpy(out, text.c_str(), text.size() + 1);
  return text.size() + 1;
}
