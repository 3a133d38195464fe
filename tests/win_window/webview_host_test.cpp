// The WebView2 host window against the recording runtime stand-in: what it asks of the
// runtime, in which order, and that the user's close ends the program. The window-closed
// signal cannot be lowered again, so the attempts that must not raise it live in
// webview_giveup_test.cpp.
#include <gtest/gtest.h>

#include "core/log.h"
#include "core/signals.h"
#include "fake_runtime.h"
#include "platform/win/common.h"

namespace kelvane::window::test {

namespace fs = std::filesystem;
namespace {

// The success path: the window opens in the dark theme, loads the page, follows resizes and moves,
// keeps its minimum size, and closing it raises the window-closed signal.
TEST(WebViewHost, ShowsThePageAndTheUsersCloseEndsTheProgram) {
  if (!haveDisplay()) GTEST_SKIP() << "no display to make windows on";
  TempFolder data, logs;
  ASSERT_TRUE(openLog(logs.path() / "kelvane.log"));
  // The dark setting decides the theme whatever the system's app theme is.
  writeFile(data.path() / "settings.json", R"({"theme":"dark","lang":"en"})");
  writeFile(data.path() / "window" / "Default" / "Preferences", "{}");  // Edge's profile of an earlier run
  FakeRuntime runtime;
  if (!runtime.chosen()) GTEST_SKIP() << "a WebView2 Runtime is installed for the machine";
  // Complete lets every runtime step succeed.
  runtime.reset(RuntimeMode::Complete);

  const std::string url = "http://127.0.0.1:34567/?t=0123456789abcdef";
  ASSERT_TRUE(win::openOwnWindow(url, data.path()));

  HWND window = FindWindowW(win::kWindowClass, nullptr);
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(IsWindowVisible(window));
  wchar_t title[64] = L"";
  GetWindowTextW(window, title, 64);
  EXPECT_STREQ(title, L"Kelvane");
  // The window must keep every part of the ordinary overlapped frame, so the user can resize,
  // minimise and close it.
  EXPECT_EQ(GetWindowLongW(window, GWL_STYLE) & WS_OVERLAPPEDWINDOW, static_cast<LONG>(WS_OVERLAPPEDWINDOW));
  // The dark theme paints the background before the page can.
  LOGBRUSH brush{};
  // The class brush's colour of 10,10,10 matches the controller.27 background of 0a0a0aff further
  // down.
  GetObjectW(reinterpret_cast<HBRUSH>(GetClassLongPtrW(window, GCLP_HBRBACKGROUND)), sizeof brush, &brush);
  EXPECT_EQ(brush.lbColor, RGB(10, 10, 10));
  // Once WebView2 hosts the page, the Edge profile folder from the earlier run is removed.
  EXPECT_FALSE(fs::exists(data.path() / "window"));

  fs::path log = logs.path() / "kelvane.log";
  EXPECT_TRUE(eventually([&] {
    return readFile(log).find("window: page loaded true, status 0\n") != std::string::npos;
  })) << readFile(log);

  std::string userData = platform::win::narrow((data.path() / "webview").wstring());
  auto calls = runtime.calls();
  // Slots as checked in the WebView2Interfaces test. Controller 1, 0 and 2 are AddRef,
  // QueryInterface and Release, 27 sets the background, 4 sets visibility and 25 is
  // get_CoreWebView2. Settings 10, 12 and 18 turn off the status bar, dev tools and zoom. Webview
  // 15 subscribes to navigation completion before 5 navigates. Navigation 3 and 4 read success and
  // error status, which the log line above reports.
  EXPECT_TRUE(inOrder(calls,
                      {
                          "export(1,0," + userData + ",null)",
                          "environment.3(KelvaneWindow)",
                          "controller.1()",
                          "controller.0({C979903E-D4CA-4228-92EB-47EE3FA96EAB})",
                          "controller.27(0a0a0aff)",
                          "controller.2()",
                          "controller.4(1)",
                          "controller.25()",
                          "webview.3()",
                          "settings.10(0)",
                          "settings.12(0)",
                          "settings.18(0)",
                          "webview.15()",
                          "webview.5(" + url + ")",
                          "controller.12(0)",
                          "navigation.3()",
                          "navigation.4()",
                      }))
      << joined(calls);
  for (const auto& call : calls) EXPECT_EQ(call.find("unexpected"), std::string::npos) << call;

  // The page fills the client area, also after a resize, and WebView2 hears of moves.
  auto boundsCall = [&] {
    RECT client{};
    GetClientRect(window, &client);
    return "controller.6(0,0," + std::to_string(client.right) + "," + std::to_string(client.bottom) + ")";
  };
  EXPECT_TRUE(inOrder(runtime.calls(), {boundsCall()})) << joined(runtime.calls());
  // The reset comes before the resize so that the checks look at what the resize caused.
  runtime.reset(RuntimeMode::Complete);
  SetWindowPos(window, nullptr, 40, 30, 1200, 900, SWP_NOZORDER | SWP_NOACTIVATE);
  EXPECT_TRUE(eventually([&] {
    auto later = runtime.calls();
    // controller.23 is NotifyParentWindowPositionChanged, expected because the window moved to
    // 40,30.
    return inOrder(later, {boundsCall()}) && inOrder(later, {"controller.23()"});
  })) << boundsCall()
      << "\n"
      << joined(runtime.calls());

  MINMAXINFO limits{};
  // The window's own answer to WM_GETMINMAXINFO must match minimumTrackSize at the window's DPI.
  SendMessageW(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
  POINT minimum = win::minimumTrackSize(GetDpiForWindow(window));
  EXPECT_EQ(limits.ptMinTrackSize.x, minimum.x);
  EXPECT_EQ(limits.ptMinTrackSize.y, minimum.y);

  // Nothing has raised the signal before the user's close. After WM_CLOSE the signal is raised,
  // the window thread ends and the controller is closed through slot 24.
  EXPECT_FALSE(windowClosedRaised());
  PostMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_TRUE(eventually(windowClosedRaised));
  EXPECT_TRUE(eventually(windowThreadEnded));
  EXPECT_TRUE(inOrder(runtime.calls(), {"controller.24()"})) << joined(runtime.calls());
}

}  // namespace
}  // namespace kelvane::window::test
