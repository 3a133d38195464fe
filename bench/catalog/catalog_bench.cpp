// Ownership checks through the real program and the fake ipatool answering at once: the time
// from a sign-in to "left" 0 over the 20 built-in apps (the loop's own pace and overhead), and
// the processor time the program uses over a minute of idling with the account fully checked.
// Usage: bench_catalog <kelvane> <fake ipatool>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/running_app.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// utime + stime of a process, in clock ticks.
long cpuTicks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_catalog <kelvane> <fake ipatool>\n");
    return 2;
  }
  kelvane::TempDir tmp;
  fs::create_directories(tmp.path() / "bin");
  fs::create_symlink(fs::absolute(argv[2]), tmp.path() / "bin" / "ipatool");
  std::ofstream(tmp.path() / "scenario.json") << json{
      {"accounts", {{"ann@example.com", {{"password", "pw-1"}, {"name", "Ann Lee"}}}}},
      {"owned", {564177498}}}.dump();
  ::setenv("KELVANE_BIN", argv[1], 1);
  fs::path data = tmp.path() / "data";
  kelvane::RunningApp app(
      {{"PATH", (tmp.path() / "bin").string()}, {"FAKE_IPATOOL_SCENARIO", (tmp.path() / "scenario.json").string()}},
      &data);
  if (!app.started()) {
    std::fprintf(stderr, "the program did not start\n");
    return 1;
  }
  auto state = [&] {
    auto r = app.api("/api/state");
    return r ? json::parse(r->body, nullptr, false) : json();
  };
  auto started = std::chrono::steady_clock::now();
  app.api("/api/login", json{{"email", "ann@example.com"}, {"password", "pw-1"}}.dump());
  json s;
  std::chrono::steady_clock::time_point signedIn{};
  for (;;) {
    s = state();
    if (signedIn == std::chrono::steady_clock::time_point{} && s["login"]["phase"] == "idle" &&
        !s["profiles"]["active"].is_null())
      signedIn = std::chrono::steady_clock::now();
    if (s["catalog"]["left"] == 0 && s["catalog"]["owned"].size() == 20) break;
    if (std::chrono::steady_clock::now() - started > 300s) {
      std::fprintf(stderr, "no end after 300 s: %s\n", s["catalog"].dump().c_str());
      return 1;
    }
    std::this_thread::sleep_for(20ms);
  }
  auto done = std::chrono::steady_clock::now();
  std::printf("sign-in to left=0 over 20 apps: %.2f s (from the sign-in request; %.2f s from its end)\n",
              std::chrono::duration<double>(done - started).count(),
              std::chrono::duration<double>(done - signedIn).count());

  // A minute of idling: the page does not poll, the loop wakes every 10 s and finds nothing.
  int pid = app.process->pid();
  long before = cpuTicks(pid);
  std::this_thread::sleep_for(60s);
  long after = cpuTicks(pid);
  double seconds = static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::printf("idle processor time over 60 s: %.3f s (%.3f %% of one core)\n", seconds, seconds / 60 * 100);
  return 0;
}
