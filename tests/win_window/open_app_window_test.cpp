// openAppWindow's road when the WebView2 window is not used: Edge in app mode (a stand-in
// msedge.exe records its arguments), an already open window brought back, KELVANE_NO_WINDOW,
// and the icon put on Edge's window.
#include <gtest/gtest.h>

#include <chrono>

#include "fake_runtime.h"
#include "platform/win/common.h"
#include "window/window.h"

namespace kelvane::window::test {

namespace fs = std::filesystem;
namespace {

using platform::win::Handle;

// Edge installed for the user only, and no WebView2 window.
class EdgeFallback : public ::testing::Test {
 protected:
  EdgeFallback() {
    fs::create_directories(edge_.parent_path());
    fs::copy_file(ownFolder() / L"fake_msedge.exe", edge_);
    fs::create_directories(data_);
  }
  fs::path argsFile() const { return edge_.parent_path() / L"args.txt"; }
  // Long enough for a wrongly started Edge stand-in to have written its arguments.
  bool edgeStayedShut() const {
    Sleep(1500);
    return !fs::exists(argsFile());
  }

  TempFolder local_, temp_;
  fs::path edge_ = local_.path() / L"Microsoft" / L"Edge" / L"Application" / L"msedge.exe";
  // The space makes the folder's argument depend on correct quoting.
  fs::path data_ = temp_.path() / L"data dir";
  ScopedEnv x86_{L"ProgramFiles(x86)", L""}, programFiles_{L"ProgramFiles", L""},
      localAppData_{L"LocalAppData", local_.path().wstring()}, noWebView_{L"KELVANE_NO_WEBVIEW", L"1"},
      noWindow_{L"KELVANE_NO_WINDOW", std::nullopt};
  const std::string url_ = "http://127.0.0.1:34567/?t=0123456789abcdef";
};

TEST_F(EdgeFallback, StartsEdgeInAppModeAndWaitsForIt) {
  auto browser = openAppWindow(url_, data_);
  ASSERT_NE(browser, nullptr);
  browser->wait();
  ASSERT_TRUE(fs::exists(argsFile())) << "wait() came back before Edge ended";
  EXPECT_EQ(splitLines(readFile(argsFile())), win::edgeArguments(url_, data_));
}

// KELVANE_NO_WEBVIEW is removed so the runtime could be used. An empty call record shows that not
// even the export was called.
TEST_F(EdgeFallback, ARunningCopysPageIsNeverShownInAWindowOfTheEndingCopy) {
  // A working WebView2 runtime, which openAppWindow would use.
  FakeRuntime runtime;
  ASSERT_TRUE(runtime.chosen());
  runtime.reset(RuntimeMode::Complete);
  ScopedEnv webView(L"KELVANE_NO_WEBVIEW", std::nullopt);
  showRunningCopy(url_, data_);
  EXPECT_TRUE(runtime.calls().empty()) << "the runtime was started";
  // The Edge stand-in writes its arguments as it starts; this copy does not wait for it.
  const auto expected = win::edgeArguments(url_, data_);
  // Polls for up to 60 s, since showRunningCopy returns without waiting for Edge. The loop stops
  // as soon as the file holds the expected arguments.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !(fs::exists(argsFile()) && splitLines(readFile(argsFile())) == expected) &&
       std::chrono::steady_clock::now() < until;)
    Sleep(100);
  ASSERT_TRUE(fs::exists(argsFile())) << "Edge was not started";
  EXPECT_EQ(splitLines(readFile(argsFile())), expected);
}

// The child process runs openAppWindow with the given URL and data folder. Its stdout and stderr
// go to a file through an inheritable handle, which needs both the TRUE in SECURITY_ATTRIBUTES and
// bInheritHandles.
TEST_F(EdgeFallback, NoWindowPrintsTheAddressAndOpensNothing) {
  ScopedEnv noWindow(L"KELVANE_NO_WINDOW", L"1");
  fs::path output = temp_.path() / L"stdout.txt";
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Handle out(CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr));
  ASSERT_TRUE(out);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = out.get();
  startup.hStdError = out.get();
  fs::path child = ownFolder() / L"open_window_child.exe";
  std::wstring line = platform::win::commandLine(child.wstring(), {url_, platform::win::narrow(data_.wstring())});
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(child.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info));
  Handle process(info.hProcess), thread(info.hThread);
  ASSERT_EQ(WaitForSingleObject(process.get(), 30000), WAIT_OBJECT_0);
  // Starting at 99 makes a failed GetExitCodeProcess visible as a wrong status.
  DWORD status = 99;
  GetExitCodeProcess(process.get(), &status);
  // The test's own handle is closed before the file is read back.
  out.reset();

  EXPECT_EQ(status, 0u) << "a browser process came back";
  EXPECT_EQ(readFile(output), "Kelvane: " + url_ + "\n");
  EXPECT_TRUE(edgeStayedShut());
}

// A window of this program's class, as a first copy would show it.
class RunningCopy {
 public:
  // Registers the program's window class in the test process and makes a window of it, as the
  // first copy would. The destructor destroys the window and unregisters the class so that later
  // tests can register it again.
  RunningCopy() {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = win::kWindowClass;
    RegisterClassW(&windowClass);
    window_ = CreateWindowExW(0, win::kWindowClass, L"Kelvane", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300, nullptr, nullptr,
                              windowClass.hInstance, nullptr);
  }
  ~RunningCopy() {
    DestroyWindow(window_);
    UnregisterClassW(win::kWindowClass, GetModuleHandleW(nullptr));
  }
  HWND window() const { return window_; }

 private:
  HWND window_ = nullptr;
};

TEST_F(EdgeFallback, ASecondStartBringsTheOpenWindowBack) {
  if (!haveDisplay()) GTEST_SKIP() << "no display to make windows on";
  RunningCopy first;
  ASSERT_NE(first.window(), nullptr);
  // Minimized first, so that a restore can be seen in IsIconic.
  ShowWindow(first.window(), SW_MINIMIZE);
  ASSERT_TRUE(IsIconic(first.window()));

  // nullptr means no new browser is started; the open window is restored and shown instead.
  EXPECT_EQ(openAppWindow(url_, data_), nullptr);
  EXPECT_FALSE(IsIconic(first.window()));
  EXPECT_TRUE(IsWindowVisible(first.window()));
  EXPECT_TRUE(edgeStayedShut());
}

// Uses Edge's window class, Chrome_WidgetWin_1. Only page has the exact title "Kelvane" and is
// visible without carrying the big icon yet; other, hidden and done each miss one of these
// conditions.
TEST(EdgeIcon, OnlyVisibleEdgeWindowsOfThePageGetTheIcon) {
  if (!haveDisplay()) GTEST_SKIP() << "no display to make windows on";
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = DefWindowProcW;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = L"Chrome_WidgetWin_1";
  RegisterClassW(&windowClass);
  auto make = [&](const wchar_t* title, bool visible) {
    return CreateWindowExW(0, windowClass.lpszClassName, title, WS_OVERLAPPEDWINDOW | (visible ? WS_VISIBLE : 0), 0, 0,
                           300, 200, nullptr, nullptr, windowClass.hInstance, nullptr);
  };
  HWND page = make(L"Kelvane", true), other = make(L"Kelvane - Other", true), hidden = make(L"Kelvane", false),
       done = make(L"Kelvane", true);
  ASSERT_TRUE(page && other && hidden && done);
  HICON big = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
  HICON smallIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_INFORMATION));
  HICON earlier = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_WARNING));
  // The icons must differ, or the checks could not tell which icon ended up where.
  ASSERT_TRUE(big && smallIcon && earlier && big != smallIcon && smallIcon != earlier);
  // Already carrying the big icon: left as it is, whatever its small one.
  SendMessageW(done, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
  SendMessageW(done, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(earlier));

  win::applyIconToEdgeWindows(big, smallIcon);

  auto icon = [](HWND w, WPARAM which) { return reinterpret_cast<HICON>(SendMessageW(w, WM_GETICON, which, 0)); };
  EXPECT_EQ(icon(page, ICON_BIG), big);
  EXPECT_EQ(icon(page, ICON_SMALL), smallIcon);
  EXPECT_EQ(icon(other, ICON_BIG), nullptr);
  EXPECT_EQ(icon(hidden, ICON_BIG), nullptr);
  // done keeps its earlier small icon, so a window that already has the big icon is not touched at
  // all.
  EXPECT_EQ(icon(done, ICON_SMALL), earlier);
  for (HWND w : {page, other, hidden, done}) DestroyWindow(w);
  UnregisterClassW(windowClass.lpszClassName, windowClass.hInstance);
}

}  // namespace
}  // namespace kelvane::window::test
