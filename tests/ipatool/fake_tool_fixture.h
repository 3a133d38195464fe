// A data folder with the fake ipatool installed next to the program, a scenario for it, and
// the record of every run it made.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "ipatool/session.h"
#include "platform/platform.h"
#include "support/temp_dir.h"
#include "tool_files.h"

namespace kelvane::ipatool {

namespace fs = std::filesystem;

class FakeToolFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(program);
#ifdef _WIN32
    fs::copy_file(FAKE_IPATOOL, program / "ipatool.exe");
#else
    fs::create_symlink(FAKE_IPATOOL, program / "ipatool");
#endif
    ASSERT_TRUE(openLog(tmp.path() / "kelvane.log"));
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) platform::unsetEnv(name);
    platform::setEnv("FAKE_IPATOOL_SCENARIO", platform::utf8(scenarioFile));
    scenario({});
  }
  void TearDown() override {
    platform::unsetEnv("FAKE_IPATOOL_SCENARIO");
    // What the runs said is the first thing to read when a case fails on a machine of its own.
    if (HasFailure()) std::cerr << "kelvane.log:\n" << log();
  }

  // Replaces the fake's scenario; every run is recorded.
  void scenario(nlohmann::json s) {
    s["record"] = recordFile.string();
    if (!s.contains("accounts")) s["accounts"] = {{"ann@example.com", {{"password", "pw-1"}, {"name", "Ann Lee"}}}};
    std::ofstream(scenarioFile) << s.dump();
    // The fake's run counters ("scenario.json.<name>.count") start again with the scenario.
    std::error_code ec;
    for (fs::directory_iterator it(tmp.path(), ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().starts_with(scenarioFile.filename().string() + "."))
        fs::remove(it->path(), ec);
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
                              .fileRetryDelay = std::chrono::milliseconds(10),
                              .proxyProbe = std::chrono::milliseconds(500),
                              .abandonAfter = std::chrono::seconds(3)}};
  }

  TempDir tmp;
  fs::path data = tmp.path() / "data";
  fs::path program = tmp.path() / "program";
  fs::path scenarioFile = tmp.path() / "scenario.json";
  fs::path recordFile = tmp.path() / "runs.jsonl";
  Ipatool tool{data, program};
};

}  // namespace kelvane::ipatool
