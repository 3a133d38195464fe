// Small executables for the manager's tests: shell scripts that answer "--version" as
// ipatool does.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace kelvane::ipatool {

inline std::string versionScript(const std::string& version) {
  return "#!/bin/sh\necho \"ipatool version " + version + "\"\n";
}

inline void writeExecutable(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

inline std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace kelvane::ipatool
