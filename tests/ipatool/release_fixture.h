// A data folder and a local release server for the manager's download tests, with the
// program's GitHub settings pointed at the server.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "doubles/release_server/release_server.h"
#include "ipatool/manager.h"
#include "support/temp_dir.h"
#include "tool_files.h"

namespace kelvane::ipatool {

namespace fs = std::filesystem;

class ReleaseFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KELVANE_GITHUB_API", server.apiBase().c_str(), 1);
    ::setenv("KELVANE_IPATOOL_OWNER", server.owner().c_str(), 1);
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("https_proxy");
    savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (tmp.path() / "no-such-folder").c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", savedPath.c_str(), 1); }

  static constexpr const char* kArchive = "ipatool-2.2.0-linux-amd64.tar.gz";
  static constexpr const char* kChecksum = "ipatool-2.2.0-linux-amd64.tar.gz.sha256sum";

  // A release archive as the real project builds it: the executable under bin/.
  static std::string goodArchive(const std::string& version = "2.2.0") {
    return doubles::makeTarGz(
        {{"bin/", "", true}, {"bin/ipatool-" + version + "-linux-amd64", versionScript(version)}});
  }
  // The release with its archive and the digest published in the release document.
  void publish(const std::string& tag, const std::string& archive, const std::string& digestValue) {
    server.setRelease(tag, {{kArchive, archive, digestValue}});
  }
  fs::path managed() const { return data / "tools" / "ipatool"; }

  std::string savedPath;
  doubles::ReleaseServer server;
  TempDir tmp;
  fs::path data = tmp.path() / "data";
  fs::path program = tmp.path() / "program";
  Ipatool tool{data, program, ToolBuild{"linux", "amd64"}};
};

}  // namespace kelvane::ipatool
