// A fresh folder under the temporary folder for the Windows tests.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

// A fresh folder under the temporary folder, removed at the end of the test.
class TempFolder {
 public:
  explicit TempFolder(const std::wstring& name) {
    path_ = std::filesystem::temp_directory_path() / (name + L"-" + std::to_wstring(::GetCurrentProcessId()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};
