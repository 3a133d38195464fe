// The recording WebView2 Runtime stand-in (fake_webview.cpp), installed for one test the way
// the real runtime is: a versioned folder with EBWebView\x64\EmbeddedBrowserWebView.dll and
// the per-user registration that points at it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "win_fixtures.h"
#include "window/window_win.h"

namespace kelvane::window::test {

namespace fs = std::filesystem;

enum class RuntimeMode {
  Complete = 0,
  Never = 1,
  ExportFails = 2,
  EnvironmentFails = 3,
  ControllerFails = 4,
  Late = 5
};

class FakeRuntime {
 public:
  FakeRuntime() {
    fs::path dll = root_.path() / L"1.0.0.0" / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll";
    fs::create_directories(dll.parent_path());
    fs::copy_file(ownFolder() / L"EmbeddedBrowserWebView.dll", dll);
    key_.setString(L"pv", L"1.0.0.0");
    key_.setString(L"location", root_.path().wstring());
    // The window loads the same file, so this is the module whose calls are recorded.
    module_ = LoadLibraryW(dll.c_str());
    if (!module_) throw std::runtime_error("cannot load the WebView2 stand-in");
    reset_ = reinterpret_cast<void (*)(int)>(reinterpret_cast<void*>(GetProcAddress(module_, "fakeWebViewReset")));
    calls_ = reinterpret_cast<std::size_t (*)(char*, std::size_t)>(
        reinterpret_cast<void*>(GetProcAddress(module_, "fakeWebViewCalls")));
    library_ = dll;
  }
  FakeRuntime(const FakeRuntime&) = delete;
  FakeRuntime& operator=(const FakeRuntime&) = delete;

  // True when the window finds this runtime and not one installed for the whole machine.
  bool chosen() const { return win::webviewLibrary() == library_; }

  void reset(RuntimeMode mode) { reset_(static_cast<int>(mode)); }

  std::vector<std::string> calls() const {
    std::string text(calls_(nullptr, 0), '\0');
    calls_(text.data(), text.size());
    text.pop_back();
    return splitLines(text);
  }

 private:
  TempFolder root_;
  ScopedKey key_{kUserRuntimeKey};
  HMODULE module_ = nullptr;  // kept loaded: the window's thread may still be in it
  void (*reset_)(int) = nullptr;
  std::size_t (*calls_)(char*, std::size_t) = nullptr;
  fs::path library_;
};

// `want` appears in `calls` in this order, other calls in between allowed.
inline bool inOrder(const std::vector<std::string>& calls, const std::vector<std::string>& want) {
  auto at = calls.begin();
  for (const auto& w : want) {
    at = std::find(at, calls.end(), w);
    if (at == calls.end()) return false;
    ++at;
  }
  return true;
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += "  " + l + "\n";
  return text;
}

// Windows cannot be made without a display (wine without X): such tests are skipped.
inline bool haveDisplay() {
  HWND probe = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  if (!probe) return false;
  DestroyWindow(probe);
  return true;
}

// The window thread's last act is to drop its window class: after that nothing of the
// attempt runs any more.
inline bool windowThreadEnded() {
  WNDCLASSEXW info{};
  info.cbSize = sizeof info;
  return !GetClassInfoExW(GetModuleHandleW(nullptr), win::kWindowClass, &info);
}

}  // namespace kelvane::window::test
