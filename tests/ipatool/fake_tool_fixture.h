// A data folder with the fake ipatool installed next to the program, a scenario for it, and
// the record of every run it made.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "ipatool/session.h"
#include "support/temp_dir.h"
#include "tool_files.h"

namespace kelvane {

class FakeToolFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(program);
    fs::create_symlink(FAKE_IPATOOL, program / "ipatool");
    ASSERT_TRUE(openLog(tmp.path() / "kelvane.log"));
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("https_proxy");
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("http_proxy");
    ::setenv("FAKE_IPATOOL_SCENARIO", scenarioFile.c_str(), 1);
    scenario({});
  }
  void TearDown() override { ::unsetenv("FAKE_IPATOOL_SCENARIO"); }

  // Replaces the fake's scenario; every run is recorded.
  void scenario(nlohmann::json s) {
    s["record"] = recordFile.string();
    if (!s.contains("accounts"))
      s["accounts"] = {{"ann@example.com", {{"password", "pw-1"}, {"name", "Ann Lee"}}}};
    std::ofstream(scenarioFile) << s.dump();
    std::error_code ec;
    fs::remove(scenarioFile.string() + ".count", ec);
  }
  // The runs recorded so far: {"args", "env", "cwd"} each.
  std::vector<nlohmann::json> runs() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(recordFile);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::string log() const { return readAll(tmp.path() / "kelvane.log"); }
  Session session(const std::string& profile = "p1") {
    return Session{&tool, data / "profiles" / profile,
                   RunTimings{.retryDelays = {std::chrono::milliseconds(10), std::chrono::milliseconds(10),
                                              std::chrono::milliseconds(10)},
                              .proxyProbe = std::chrono::milliseconds(500),
                              .abandonAfter = std::chrono::milliseconds(300)}};
  }

  TempDir tmp;
  fs::path data = tmp.path() / "data";
  fs::path program = tmp.path() / "program";
  fs::path scenarioFile = tmp.path() / "scenario.json";
  fs::path recordFile = tmp.path() / "runs.jsonl";
  Ipatool tool{data, program};
};

}  // namespace kelvane
