// Scoped changes to the machine for the window tests: a temporary folder, an environment
// variable and a registry key, each put back as it was when the test ends.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelvane::window::test {

namespace fs = std::filesystem;

// A fresh, empty folder under the system temp folder, removed together with everything in it when
// the object goes.
class TempFolder {
 public:
  TempFolder() {
    // Two folders made in the same tick by the same process would get the same pid and tick count,
    // so a per-process counter keeps their names apart.
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() / (L"kelvane-window-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                         std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(counter++));
    fs::create_directories(path_);
  }
  ~TempFolder() {
    // Errors are ignored, so a file still held open leaves the folder behind instead of throwing
    // from a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets an environment variable of this process for the object's lifetime, where nullopt removes
// it. The earlier value, or its absence, is put back at the end.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const std::optional<std::wstring>& value) : name_(name) {
    // An environment variable holds at most 32767 characters, so 32768 fits any value plus its
    // terminator. An n of 0 (unset or empty) or an n that means the buffer was too small is
    // treated as unset.
    wchar_t buf[32768];
    DWORD n = GetEnvironmentVariableW(name, buf, 32768);
    if (n > 0 && n < 32768) old_ = std::wstring(buf, n);
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::wstring>& value) {
    // A null value deletes the variable.
    SetEnvironmentVariableW(name_.c_str(), value ? value->c_str() : nullptr);
  }
  std::wstring name_;
  std::optional<std::wstring> old_;
};

// A registry key of the current user for one test: created fresh (an existing key is saved
// and put back afterwards), removed at the end.
class ScopedKey {
 public:
  explicit ScopedKey(std::wstring path) : path_(std::move(path)) {
    HKEY key = nullptr;
    // Only the key's own values are saved. The whole tree is then deleted so the test starts
    // without the key.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
      saved_ = true;
      readValues(key);
      RegCloseKey(key);
    }
    RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
  }
  ~ScopedKey() {
    // The test's tree is deleted first; a key that existed before is then recreated with its saved
    // values.
    RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
    if (!saved_) return;
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
      return;
    for (const auto& v : values_)
      RegSetValueExW(key, v.name.c_str(), 0, v.type, v.data.data(), static_cast<DWORD>(v.data.size()));
    RegCloseKey(key);
  }
  ScopedKey(const ScopedKey&) = delete;
  ScopedKey& operator=(const ScopedKey&) = delete;

  void setString(const wchar_t* name, const std::wstring& value) {
    // The size counts the terminating null that REG_SZ data holds, so "abc" writes 8 bytes.
    write(name, REG_SZ, value.c_str(), (value.size() + 1) * sizeof(wchar_t));
  }
  void setDword(const wchar_t* name, DWORD value) { write(name, REG_DWORD, &value, sizeof value); }
  const std::wstring& path() const { return path_; }

 private:
  struct Value {
    std::wstring name;
    DWORD type;
    std::vector<BYTE> data;
  };
  // Creates the key when it is missing, so the setters work after the constructor deleted it. If
  // the key cannot be created, the test throws.
  void write(const wchar_t* name, DWORD type, const void* data, std::size_t size) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
      throw std::runtime_error("cannot create the test's registry key");
    RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size));
    RegCloseKey(key);
  }
  void readValues(HKEY key) {
    for (DWORD i = 0;; ++i) {
      // 16384 characters hold the longest value name the registry allows plus its terminator.
      wchar_t name[16384];
      DWORD nameLen = 16384, type = 0, size = 0;
      // The first call asks only for the data size. It ends the loop once there are no more
      // values.
      if (RegEnumValueW(key, i, name, &nameLen, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
      Value v{std::wstring(name, nameLen), type, std::vector<BYTE>(size)};
      // The first call overwrote nameLen with the name's length, so it is set back to the buffer
      // size before the data is read.
      nameLen = 16384;
      RegEnumValueW(key, i, name, &nameLen, nullptr, &type, v.data.data(), &size);
      values_.push_back(std::move(v));
    }
  }
  std::wstring path_;
  bool saved_ = false;
  std::vector<Value> values_;
};

// The WebView2 Runtime's per-user registration, which the window looks at second.
inline const wchar_t* kUserRuntimeKey =
    L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// The folder of the running test executable, where the test's helper programs are built.
inline fs::path ownFolder() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  // Passing a null module handle gives the running executable's path; the file name is then
  // dropped.
  return fs::path(std::wstring(buf, n)).parent_path();
}

inline void writeFile(const fs::path& path, const std::string& text) {
  // Missing parent folders are created first. The file is written byte for byte and replaces any
  // earlier content.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string readFile(const fs::path& path) {
  // A missing file reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // Newlines are dropped, and text that ends in a newline gives no empty last line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Polls `done` until it holds or `limit` has passed; returns its last answer.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  // Checks every 20 ms. After the limit one last check decides, so a condition that turns true
  // right at the end still counts.
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace kelvane::window::test
