// The parts of the Windows window that need no window: placement, finding the WebView2
// Runtime and Edge, the theme, Edge's arguments, and the WebView2 interfaces and handlers.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "win_fixtures.h"
#include "window/window_win.h"

namespace kelvane::window::win {

namespace fs = std::filesystem;
namespace {

using test::ScopedEnv;
using test::ScopedKey;
using test::TempFolder;

// ---- Placement ----------------------------------------------------------------------------

TEST(WindowPlace, ScalesClampsAndCentresInTheWorkArea) {
  struct Case {
    const char* name;
    UINT dpi;
    std::optional<RECT> work;
    Placement want;
  };
  // At 96 DPI the window is 1080x860, scaled by dpi/96 (144 DPI gives 1620x1290), clamped to the
  // work area and centred in it. On the roomy screen x = (3840-1620)/2 = 1110 and y =
  // (2080-1290)/2 = 395. On the 1366x728 screen at 96 DPI the height is clamped to 728 and x =
  // (1366-1080)/2 = 143.
  const Case cases[] = {
      // A small laptop screen: full height, centred horizontally, at the top.
      {"1366x728 at 96 DPI", 96, RECT{0, 0, 1366, 728}, {143, 0, 1080, 728}},
      {"1366x728 at 144 DPI", 144, RECT{0, 0, 1366, 728}, {0, 0, 1366, 728}},
      {"roomy screen at 144 DPI", 144, RECT{0, 0, 3840, 2080}, {1110, 395, 1620, 1290}},
      // A taskbar on the left or at the top moves the work area's origin.
      {"offset work area", 96, RECT{100, 40, 1380, 1000}, {200, 90, 1080, 860}},
      {"no work area", 144, std::nullopt, {CW_USEDEFAULT, CW_USEDEFAULT, 1620, 1290}},
      {"120 DPI rounds down", 120, std::nullopt, {CW_USEDEFAULT, CW_USEDEFAULT, 1350, 1075}},
  };
  // For the offset work area x = 100 + (1280-1080)/2 = 200 and y = 40 + (960-860)/2 = 90. Without
  // a work area the position is left to Windows and only the size is scaled, so 120 DPI gives
  // 1080*120/96 = 1350 by 860*120/96 = 1075.
  for (const Case& c : cases) EXPECT_EQ(windowPlace(c.dpi, c.work), c.want) << c.name;
}

// Called with the DPI alone, windowPlace uses the real work area. Whatever the test machine's
// screen, the window must fit inside it and be 1080 wide unless the area is narrower.
TEST(WindowPlace, TheSystemWorkAreaHoldsTheWindow) {
  RECT work{};
  ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0));
  Placement p = windowPlace(96);
  EXPECT_GE(p.x, work.left);
  EXPECT_GE(p.y, work.top);
  EXPECT_LE(p.x + p.width, work.right);
  EXPECT_LE(p.y + p.height, work.bottom);
  EXPECT_EQ(p.width, std::min<int>(1080, work.right - work.left));
}

TEST(WindowPlace, MinimumTrackingSizeFollowsTheWindowDpi) {
  // The minimum is 1000x700 at 96 DPI, scaled by dpi/96, so 144 DPI gives 1500x1050.
  EXPECT_EQ(minimumTrackSize(144).x, 1500);
  EXPECT_EQ(minimumTrackSize(144).y, 1050);
  EXPECT_EQ(minimumTrackSize(96).x, 1000);
  EXPECT_EQ(minimumTrackSize(96).y, 700);
  // GetDpiForWindow answers 0 for a window it cannot place.
  EXPECT_EQ(minimumTrackSize(0).x, 1000);
  EXPECT_EQ(minimumTrackSize(0).y, 700);
}

// ---- Finding the WebView2 Runtime ---------------------------------------------------------

struct Registration {
  const wchar_t* version;  // null: no "pv" value
  bool location = true;    // a "location" value
  bool dll = true;         // the runtime file exists there
};

// Two registrations under keys of the test's own, tried in order like the real two.
class RuntimeSearch : public ::testing::Test {
 protected:
  // Writes the registration's values to `key`, and optionally a file at
  // root\version\EBWebView\x64\EmbeddedBrowserWebView.dll, where the search looks for the
  // runtime's library. It returns that path whether or not the file was made, so each case can
  // name its expected answer.
  fs::path registerAt(ScopedKey& key, const Registration& r, const std::wstring& folder) {
    fs::path root = temp_.path() / folder;
    fs::create_directories(root);
    if (r.version) key.setString(L"pv", r.version);
    if (r.location) key.setString(L"location", root.wstring());
    // Without pv the search has no version to build this path, so a file under "none" must never
    // be returned.
    fs::path dll = root / (r.version ? r.version : L"none") / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll";
    if (r.dll) test::writeFile(dll, "MZ");
    return dll;
  }
  // It is built before the per-case keys and destroyed after them, so the test's parent key goes
  // as well.
  ScopedKey testRoot_{L"Software\\KelvaneWindowTest"};  // removed with what the test put below
  TempFolder temp_;
};

TEST_F(RuntimeSearch, FirstUsableRegistrationWins) {
  struct Case {
    const char* name;
    Registration first;
    Registration second;
    int want;  // 0 none, 1 first, 2 second
  };
  const Registration good{L"120.0.2210.91"};
  const Case cases[] = {
      {"both usable", good, good, 1},
      {"uninstalled leftover 0.0.0.0", {L"0.0.0.0"}, good, 2},
      {"first file missing", {L"120.0.2210.91", true, false}, good, 2},
      {"first without version", {nullptr}, good, 2},
      {"first with empty version", {L""}, good, 2},
      {"first without location", {L"120.0.2210.91", false}, good, 2},
      {"nothing installed", {L"1.0.0.0", true, false}, {L"0.0.0.0"}, 0},
  };
  for (const Case& c : cases) {
    // Both keys are made anew for each case, because the constructor deletes whatever the previous
    // case wrote.
    ScopedKey first(L"Software\\KelvaneWindowTest\\First"), second(L"Software\\KelvaneWindowTest\\Second");
    fs::path dll1 = registerAt(first, c.first, L"a");
    fs::path dll2 = registerAt(second, c.second, L"b");
    // webviewLibrary takes the keys to try, in order; here they are two of the test's own under
    // the current user.
    const RuntimeKey keys[] = {{HKEY_CURRENT_USER, first.path()}, {HKEY_CURRENT_USER, second.path()}};
    fs::path want = c.want == 1 ? dll1 : c.want == 2 ? dll2 : fs::path();
    EXPECT_EQ(webviewLibrary(keys), want) << c.name;
    // The folders are removed so that a file a case leaves out is really missing, and not left
    // over from the case before.
    fs::remove_all(temp_.path() / L"a");
    fs::remove_all(temp_.path() / L"b");
  }
}

TEST_F(RuntimeSearch, RuntimeRegisteredForTheUserOnlyIsFound) {
  // runtimeKeys lists the machine-wide registration first, which leaves the real per-user key as
  // the only place for the search to find this one.
  auto machine = runtimeKeys().front();
  ASSERT_EQ(machine.root, HKEY_LOCAL_MACHINE);
  // A machine-wide runtime would win, so the per-user registration could not be tested.
  if (!registryString(machine.root, machine.path, L"pv").empty())
    GTEST_SKIP() << "a WebView2 Runtime is installed for the machine";
  // Registers under the real per-user key; ScopedKey puts back whatever was there.
  ScopedKey user(test::kUserRuntimeKey);
  fs::path dll = registerAt(user, {L"121.0.2277.83"}, L"user");
  EXPECT_EQ(webviewLibrary(), dll);
}

// registryString returns an empty string for a non-string value, a missing value or a missing key,
// and returns non-ASCII text unchanged.
TEST(RegistryString, ReadsStringValuesOnly) {
  ScopedKey testRoot(L"Software\\KelvaneWindowTest");
  ScopedKey key(L"Software\\KelvaneWindowTest\\Strings");
  key.setString(L"text", L"Grüße");
  key.setDword(L"number", 7);
  EXPECT_EQ(registryString(HKEY_CURRENT_USER, key.path(), L"text"), L"Grüße");
  EXPECT_EQ(registryString(HKEY_CURRENT_USER, key.path(), L"number"), L"");
  EXPECT_EQ(registryString(HKEY_CURRENT_USER, key.path(), L"missing"), L"");
  EXPECT_EQ(registryString(HKEY_CURRENT_USER, key.path() + L"\\Absent", L"text"), L"");
}

// ---- Theme --------------------------------------------------------------------------------

TEST(WindowTheme, SettingsThemeElseTheSystemAppTheme) {
  // The per-user app-theme setting is replaced for this test and restored afterwards.
  ScopedKey personalize(L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize");
  struct Case {
    const char* name;
    std::optional<std::string> settings;  // nothing: no settings.json
    bool darkWhenSystemDark;
    bool darkWhenSystemLight;
  };
  // Only the exact strings dark and light override the system. "system", a missing file, broken
  // JSON, a non-string value and a differently cased word all follow AppsUseLightTheme, where 0
  // means dark.
  const Case cases[] = {
      {"dark", R"({"theme":"dark","lang":"en"})", true, true},
      {"light", R"({"theme":"light","lang":""})", false, false},
      {"system", R"({"theme":"system","lang":"ru"})", true, false},
      {"no file", std::nullopt, true, false},
      {"malformed", R"({"theme":"dark")", true, false},
      {"not a string", R"({"theme":1})", true, false},
      {"case matters", R"({"theme":"Dark"})", true, false},
      // The window reads the theme alone: a language the page would refuse does not matter.
      {"odd language", R"({"theme":"dark","lang":"de"})", true, true},
  };
  for (const Case& c : cases) {
    TempFolder data;
    if (c.settings) test::writeFile(data.path() / "settings.json", *c.settings);
    personalize.setDword(L"AppsUseLightTheme", 0);
    EXPECT_EQ(windowIsDark(data.path()), c.darkWhenSystemDark) << c.name << ", system dark";
    personalize.setDword(L"AppsUseLightTheme", 1);
    EXPECT_EQ(windowIsDark(data.path()), c.darkWhenSystemLight) << c.name << ", system light";
  }
}

TEST(WindowTheme, SystemIsLightWithoutTheSetting) {
  ScopedKey personalize(L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize");
  // The freshly emptied key has no AppsUseLightTheme, which counts as light.
  EXPECT_FALSE(systemIsDark());
  personalize.setString(L"AppsUseLightTheme", L"0");  // not a DWORD: ignored
  EXPECT_FALSE(systemIsDark());
}

// COREWEBVIEW2_COLOR stores the bytes A, R, G, B in that order. Read as a little-endian 32-bit
// number, A is the lowest byte, so a dark grey of 10 packs to 0x0A0A0AFF, which the host test sees
// as controller.27(0a0a0aff).
TEST(WindowTheme, WebViewBackgroundIsPackedAlphaFirst) {
  struct Color {
    BYTE A, R, G, B;  // COREWEBVIEW2_COLOR
  };
  for (bool dark : {true, false}) {
    std::uint32_t packed = webviewBackground(dark);
    Color c;
    // Copying the bytes checks the memory layout and not only the number.
    std::memcpy(&c, &packed, sizeof c);
    BYTE grey = dark ? 10 : 255;
    EXPECT_EQ(c.A, 255);
    EXPECT_EQ(c.R, grey);
    EXPECT_EQ(c.G, grey);
    EXPECT_EQ(c.B, grey);
  }
  EXPECT_EQ(webviewBackground(true), 0x0A0A0AFFu);
}

// ---- Edge ---------------------------------------------------------------------------------

TEST(FindEdge, TriesProgramFilesX86ThenProgramFilesThenLocalAppData) {
  enum Where { X86, PF, Local, None };
  struct Case {
    const char* name;
    std::array<bool, 3> installed;  // msedge.exe under each root
    std::array<bool, 3> varSet;     // the variable names the root
    Where want;
  };
  // The roots are tried in the order ProgramFiles(x86), ProgramFiles, LocalAppData, each followed
  // by Microsoft\Edge\Application\msedge.exe, and the first existing file wins. In the fourth case
  // the x86 copy is ignored because its variable is empty, and LocalAppData wins because
  // ProgramFiles has none.
  const Case cases[] = {
      {"per-user install only", {false, false, true}, {true, true, true}, Local},
      {"32-bit program folder first", {true, true, true}, {true, true, true}, X86},
      {"program folder before user folder", {false, true, true}, {true, true, true}, PF},
      {"empty variable skipped", {true, false, true}, {false, true, true}, Local},
      {"nowhere", {false, false, false}, {true, true, true}, None},
  };
  for (const Case& c : cases) {
    TempFolder roots[3];
    const wchar_t* names[] = {L"ProgramFiles(x86)", L"ProgramFiles", L"LocalAppData"};
    std::optional<ScopedEnv> vars[3];
    fs::path edges[3];
    for (int i = 0; i < 3; ++i) {
      edges[i] = roots[i].path() / L"Microsoft" / L"Edge" / L"Application" / L"msedge.exe";
      if (c.installed[i]) test::writeFile(edges[i], "MZ");
      // A root marked as not set gets an empty string instead of being removed, so the check
      // covers an empty value being skipped.
      vars[i].emplace(names[i], c.varSet[i] ? std::optional(roots[i].path().wstring()) : std::optional(std::wstring()));
    }
    // Within each case the variables point at the temporary roots. Both the variables and the
    // folders are restored when the loop body ends.
    EXPECT_EQ(findEdge(), c.want == None ? fs::path() : edges[c.want]) << c.name;
  }
}

// A directory named msedge.exe in the first root must be passed over. With ProgramFiles removed,
// the search reaches the file in LocalAppData.
TEST(FindEdge, AFolderNamedLikeEdgeIsNotEdge) {
  TempFolder x86, local;
  fs::create_directories(x86.path() / L"Microsoft" / L"Edge" / L"Application" / L"msedge.exe");
  fs::path edge = local.path() / L"Microsoft" / L"Edge" / L"Application" / L"msedge.exe";
  test::writeFile(edge, "MZ");
  ScopedEnv a(L"ProgramFiles(x86)", x86.path().wstring()), b(L"ProgramFiles", std::nullopt),
      c(L"LocalAppData", local.path().wstring());
  EXPECT_EQ(findEdge(), edge);
}

// Edge gets the page as an app window, a profile folder at data\window kept apart from the user's
// own, the 96-DPI size of 1080x860, and switches that stop the first-run pages, the
// default-browser question and translation offers. The profile path is passed in UTF-8, so a
// non-ASCII folder name appears as its UTF-8 bytes.
TEST(EdgeArguments, AppModeWithItsOwnProfile) {
  fs::path data = fs::path(L"C:\\Users\\Анна\\AppData\\Roaming\\Kelvane");
  std::vector<std::string> want = {
      "--app=http://127.0.0.1:23456/?t=abc",
      "--user-data-dir=C:\\Users\\\xD0\x90\xD0\xBD\xD0\xBD\xD0\xB0\\AppData\\Roaming\\Kelvane\\window",
      "--window-size=1080,860",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-features=Translate",
  };
  EXPECT_EQ(edgeArguments("http://127.0.0.1:23456/?t=abc", data), want);
}

// ---- WebView2 interfaces ------------------------------------------------------------------

// An object whose every vtable entry records its number; entries 5 and 6 take a string and a
// RECT the way ICoreWebView2::Navigate and ICoreWebView2Controller::put_Bounds do.
struct SlotRecorder {
  // Must be the first member, because a pointer made by as() is read the way COM lays out an
  // object: its first word points to the vtable.
  const void* const* vtable;
  std::vector<std::string> calls;

  template <int N>
  static HRESULT STDMETHODCALLTYPE plain(SlotRecorder* self) {
    self->calls.push_back("slot " + std::to_string(N));
    return N;
  }
  static HRESULT STDMETHODCALLTYPE navigate(SlotRecorder* self, const wchar_t* uri) {
    // Each wchar_t is converted to a char, so only an ASCII URL comes out as written.
    self->calls.push_back("navigate " + std::string(uri, uri + wcslen(uri)));
    return S_OK;
  }
  // Takes the RECT by value, the way put_Bounds passes it.
  static HRESULT STDMETHODCALLTYPE bounds(SlotRecorder* self, RECT r) {
    self->calls.push_back("bounds " + std::to_string(r.left) + "," + std::to_string(r.top) + "," +
                          std::to_string(r.right) + "," + std::to_string(r.bottom));
    return S_OK;
  }
  template <int... N>
  static std::array<const void*, sizeof...(N)> plainTable(std::integer_sequence<int, N...>) {
    return {reinterpret_cast<const void*>(&plain<N>)...};
  }
  template <class Interface>
  Interface* as() {
    // Lets the recorder pose as any interface. A call then dispatches through `vtable`, with the
    // recorder as this.
    return reinterpret_cast<Interface*>(this);
  }
};

// Every method the window calls goes through the vtable entry that Microsoft's headers give
// it; a method left out of or added to a declaration moves every entry after it.
TEST(WebView2Interfaces, EachCallGoesThroughItsPublishedEntry) {
  using namespace webview2;
  // Every slot records its own number, except 5 and 6, which are replaced by the entries that read
  // Navigate's string and put_Bounds's RECT.
  static auto table = [] {
    auto t = SlotRecorder::plainTable(std::make_integer_sequence<int, 32>());
    t[5] = reinterpret_cast<const void*>(&SlotRecorder::navigate);
    t[6] = reinterpret_cast<const void*>(&SlotRecorder::bounds);
    return t;
  }();
  // One recorder serves every interface, so the slot numbers of different interfaces share the
  // same table.
  SlotRecorder r{table.data(), {}};
  void* out = nullptr;
  BOOL flag = FALSE;
  int status = 0;
  RegistrationToken token{};
  r.as<ICoreWebView2Environment>()->CreateCoreWebView2Controller(nullptr, nullptr);  // 3
  auto* controller = r.as<ICoreWebView2Controller2>();
  controller->put_IsVisible(TRUE);                  // 4
  controller->put_Bounds(RECT{1, 2, 1080, 860});    // 6
  controller->MoveFocus(kMoveFocusProgrammatic);    // 12
  controller->NotifyParentWindowPositionChanged();  // 23
  controller->Close();                              // 24
  controller->get_CoreWebView2(nullptr);            // 25
  controller->put_DefaultBackgroundColor(0);        // 27
  auto* webview = r.as<ICoreWebView2>();
  webview->get_Settings(nullptr);                     // 3
  webview->Navigate(L"http://127.0.0.1/");            // 5
  webview->add_NavigationCompleted(nullptr, &token);  // 15
  auto* settings = r.as<ICoreWebView2Settings>();
  settings->put_IsStatusBarEnabled(FALSE);    // 10
  settings->put_AreDevToolsEnabled(FALSE);    // 12
  settings->put_IsZoomControlEnabled(FALSE);  // 18
  auto* args = r.as<ICoreWebView2NavigationCompletedEventArgs>();
  args->get_IsSuccess(&flag);                                       // 3
  args->get_WebErrorStatus(&status);                                // 4
  controller->QueryInterface(kIID_ICoreWebView2Controller2, &out);  // 0
  controller->AddRef();                                             // 1
  controller->Release();                                            // 2
  // Only slot numbers are recorded, so the order of the calls is what tells repeated entries
  // apart. Slot 3 comes from the environment, get_Settings and get_IsSuccess; slot 12 comes from
  // MoveFocus and put_AreDevToolsEnabled.
  EXPECT_EQ(r.calls, (std::vector<std::string>{"slot 3", "slot 4", "bounds 1,2,1080,860", "slot 12", "slot 23",
                                               "slot 24", "slot 25", "slot 27", "slot 3", "navigate http://127.0.0.1/",
                                               "slot 15", "slot 10", "slot 12", "slot 18", "slot 3", "slot 4", "slot 0",
                                               "slot 1", "slot 2"}));
}

TEST(WebView2Handlers, AnswerEveryInterfaceWithThemselvesAndInvokeTheirFunction) {
  using namespace webview2;
  HRESULT seenResult = S_OK;
  ICoreWebView2Controller* seenController = nullptr;
  // Invoke should hand its arguments to this function unchanged and return the function's result;
  // the captured values check both.
  auto* handler = newControllerHandler([&](HRESULT result, ICoreWebView2Controller* controller) {
    seenResult = result;
    seenController = controller;
    return HRESULT(0x12345);
  });

  void* out = nullptr;
  // QueryInterface hands back the handler itself for these two IIDs, neither of which is the
  // handler's own interface.
  EXPECT_EQ(handler->QueryInterface(kIID_ICoreWebView2Controller2, &out), S_OK);
  EXPECT_EQ(out, handler);
  const GUID unknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};  // IID_IUnknown
  out = nullptr;
  EXPECT_EQ(handler->QueryInterface(unknown, &out), S_OK);
  EXPECT_EQ(out, handler);
  // No reference counting: the handler lives as long as the process.
  EXPECT_EQ(handler->AddRef(), 1u);
  EXPECT_EQ(handler->Release(), 1u);
  // A second Release still answers 1, so the first one did not free the handler.
  EXPECT_EQ(handler->Release(), 1u);

  int object = 0;
  // Any address will do here, since the check is only that Invoke passes the pointer on as it is.
  auto* fake = reinterpret_cast<ICoreWebView2Controller*>(&object);
  EXPECT_EQ(handler->Invoke(HRESULT(0x80070005), fake), HRESULT(0x12345));
  EXPECT_EQ(seenResult, HRESULT(0x80070005));
  EXPECT_EQ(seenController, fake);

  auto* other = newNavigationHandler([](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) { return E_FAIL; });
  // Each factory call makes a separate object.
  EXPECT_NE(static_cast<void*>(other), static_cast<void*>(handler));
  EXPECT_EQ(other->Invoke(nullptr, nullptr), E_FAIL);
  // The environment handler also returns what its function returns, which here is the HRESULT it
  // was given.
  EXPECT_EQ(
      newEnvironmentHandler([](HRESULT result, ICoreWebView2Environment*) { return result; })->Invoke(E_ABORT, nullptr),
      E_ABORT);
}

}  // namespace
}  // namespace kelvane::window::win
