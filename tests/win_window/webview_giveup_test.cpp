// Attempts at the WebView2 window that fail or take too long: the caller is told to fall
// back, the window is never shown, and the program is not ended by the window going away.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/log.h"
#include "core/signals.h"
#include "fake_runtime.h"
#include "platform/win/common.h"

namespace kelvane::window::test {

namespace fs = std::filesystem;
namespace {

// Each test needs a display, an open log and a data folder that already holds Edge's profile from
// an earlier run, so it can check what becomes of that folder.
class WebViewGiveUp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveDisplay()) GTEST_SKIP() << "no display to make windows on";
    ASSERT_TRUE(openLog(log_));
    writeFile(data_.path() / "window" / "Default" / "Preferences", "{}");
  }
  // True when `line` ends a line of the log; the text may still be the tail of a longer line.
  bool logged(const std::string& line) { return readFile(log_).find(line + "\n") != std::string::npos; }

  TempFolder data_, logs_;
  fs::path log_ = logs_.path() / "kelvane.log";
  const std::string url_ = "http://127.0.0.1:34567/?t=0123456789abcdef";
};

TEST_F(WebViewGiveUp, FailuresAndSlownessFallBackQuietly) {
  FakeRuntime runtime;
  // The recorded runtime is used only when no machine-wide WebView2 Runtime is installed, because
  // the machine's registration is searched first.
  if (!runtime.chosen()) GTEST_SKIP() << "a WebView2 Runtime is installed for the machine";
  struct Case {
    RuntimeMode mode;
    std::chrono::milliseconds limit;
    const char* line;
    bool asksForController;
  };
  // ExportFails and EnvironmentFails stop before a controller is asked for, and ControllerFails
  // stops after; Never and Late use short limits so the waiting stays short.
  const Case cases[] = {
      {RuntimeMode::ExportFails, win::kReadinessLimit, "window: environment 80004005", false},
      {RuntimeMode::EnvironmentFails, win::kReadinessLimit, "window: environment 80070005", false},
      {RuntimeMode::ControllerFails, win::kReadinessLimit, "window: controller 80004005", true},
      {RuntimeMode::Never, std::chrono::milliseconds(1500), "window: WebView2 is too slow", false},
      // The environment arrives after the window was given up: the late completion is ignored.
      {RuntimeMode::Late, std::chrono::milliseconds(500), "window: WebView2 is too slow", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    runtime.reset(c.mode);
    auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(win::openOwnWindow(url_, data_.path(), c.limit));
    auto took = std::chrono::steady_clock::now() - began;
    // Only the slow modes spend the whole limit. With Late the environment completes after it, and
    // the call must still answer false.
    if (c.mode == RuntimeMode::Never || c.mode == RuntimeMode::Late)
      EXPECT_GE(took, c.limit);
    else
      EXPECT_LT(took, std::chrono::seconds(5));  // a failure ends the wait at once
    EXPECT_TRUE(logged(c.line)) << readFile(log_);

    // The window thread must have ended before the closed signal is checked, because giving up
    // must not look like the user closing the window.
    ASSERT_TRUE(eventually(windowThreadEnded));
    EXPECT_FALSE(windowClosedRaised());
    auto calls = runtime.calls();
    EXPECT_TRUE(
        inOrder(calls, {"export(1,0," + platform::win::narrow((data_.path() / "webview").wstring()) + ",null)"}))
        << joined(calls);
    // environment.3 is CreateCoreWebView2Controller, so only ControllerFails may reach it.
    bool askedForController =
        std::ranges::any_of(calls, [](const std::string& call) { return call.starts_with("environment.3("); });
    EXPECT_EQ(askedForController, c.asksForController) << joined(calls);
    // controller.4(1) is put_IsVisible(TRUE).
    EXPECT_FALSE(inOrder(calls, {"controller.4(1)"})) << "the window was shown\n" << joined(calls);
    EXPECT_TRUE(fs::exists(data_.path() / "window"));  // Edge's profile is needed now
  }
  // After every case, no window of the class is left behind.
  EXPECT_EQ(FindWindowW(win::kWindowClass, nullptr), nullptr);
}

TEST_F(WebViewGiveUp, NoWebViewLeavesTheRuntimeAlone) {
  FakeRuntime runtime;
  runtime.reset(RuntimeMode::Complete);
  // KELVANE_NO_WEBVIEW=1 makes openOwnWindow give up before it touches the runtime, even though
  // this runtime would complete every step.
  ScopedEnv noWebView(L"KELVANE_NO_WEBVIEW", L"1");
  EXPECT_FALSE(win::openOwnWindow(url_, data_.path()));
  EXPECT_TRUE(logged("window: no WebView2 runtime"));
  EXPECT_TRUE(runtime.calls().empty()) << joined(runtime.calls());
  EXPECT_EQ(FindWindowW(win::kWindowClass, nullptr), nullptr);
}

}  // namespace
}  // namespace kelvane::window::test
