// Child processes as the platform layer starts them, one set of cases for Linux and Windows,
// with child_helper as the child. The few that only one system has are marked where they are.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipatool/child_run.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <csignal>
#include <unistd.h>
#endif

namespace kelvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#ifdef _WIN32
constexpr const char* kNewline = "\r\n";  // the helper's standard streams are in text mode
constexpr const char* kHelperName = "kelvane_child_helper.exe";
#else
constexpr const char* kNewline = "\n";
constexpr const char* kHelperName = "kelvane_child_helper";
#endif

std::string lines(std::initializer_list<std::string> each) {
  std::string out;
  for (const auto& l : each) out += l + kNewline;
  return out;
}

// Built next to the test binaries.
fs::path childHelper() {
  auto self = ownExecutable();
  return self ? self->parent_path() / kHelperName : fs::path();
}

ChildLaunch helperLaunch(std::vector<std::string> steps) {
  ChildLaunch l;
  l.program = childHelper();
  l.args = std::move(steps);
  return l;
}

const ChildEnd kClean{};
const ChildEnd kKilled{ChildEnd::How::killed, 0};
ChildEnd exitedWith(std::uint32_t code) { return {ChildEnd::How::exited, code}; }

ChildOutput run(const ChildLaunch& l) {
  auto child = startChild(l);
  if (!child) {
    ADD_FAILURE() << child.error();
    return {};
  }
  return (*child)->collect();
}

// Whether `path` exists, waiting up to `limit` for it.
bool waitForFile(const fs::path& path, std::chrono::seconds limit) {
  for (auto until = Clock::now() + limit; !fs::exists(path) && Clock::now() < until;) std::this_thread::sleep_for(20ms);
  return fs::exists(path);
}

// Whether the process `pid` has ended; one that ended and was not collected yet has.
bool processEnded(long pid) {
#ifdef _WIN32
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return true;
  const bool ended = ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return ended;
#else
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  const auto name = stat.rfind(')');  // "pid (name) state ..."
  return name == std::string::npos || name + 2 >= stat.size() || stat[name + 2] == 'Z' || stat[name + 2] == 'X';
#endif
}

// The replaced environment of a child; Windows cannot start a program without SystemRoot.
std::vector<std::string> childEnv(std::vector<std::string> entries) {
#ifdef _WIN32
  entries.push_back("SystemRoot=" + getEnv("SystemRoot"));
#endif
  return entries;
}

TEST(ChildProcess, RunsToItsEndWithStreamsApartAndWithinTheirLimits) {
  ASSERT_TRUE(fs::exists(childHelper())) << childHelper();
  constexpr std::size_t kSize = 300000;  // more than one pipe buffer: the child must not block
  const std::vector<std::string> tricky = {
      "plain",
      "",
      "with space",
      "quote\"inside",
      "\"",
      "\"\"",
      "trailing\\",
      "trailing space\\ ",
      "two\\\\",
      "C:\\Program Files\\dir\\",
      "\\\\server\\share\\",
      "a\\\\\"b",
      "back\\\"slash quote",
      "\t tab and\nnewline",
      "& | < > ^ %PATH% !x!",
      "--keychain-passphrase=\" x \\\" y",
      "кириллица и пробел",
  };
  std::string trickyOut;
  for (const auto& a : tricky) trickyOut += a + '\0';
  std::vector<std::string> argsSteps{"args"};
  argsSteps.insert(argsSteps.end(), tricky.begin(), tricky.end());

  setEnv("KELVANE_INHERITED", "yes");
  struct Case {
    const char* what;
    std::vector<std::string> steps;
    std::function<void(ChildLaunch&)> adjust;
    std::string out, err;
    ChildEnd end;
    bool outCut = false, errCut = false;
  } cases[] = {
      {"both streams apart, and the exit status",
       {"out", "hello", "err", "oops", "out", "again", "exit", "3"},
       nullptr,
       lines({"hello", "again"}),
       lines({"oops"}),
       exitedWith(3)},
      {"a clean exit", {"out", "fine"}, nullptr, lines({"fine"}), ""},
      {"arguments arrive exactly", argsSteps, nullptr, trickyOut, ""},
      {"both limits cut",
       {"spam", std::to_string(kSize)},
       [](ChildLaunch& l) {
         l.outLimit = 1000;
         l.errLimit = 10;
       },
       std::string(1000, 'x'),
       std::string(10, 'y'),
       {},
       true,
       true},
      {"limits not reached",
       {"spam", std::to_string(kSize)},
       [](ChildLaunch& l) {
         l.outLimit = kSize;
         l.errLimit = kSize + 1;
       },
       std::string(kSize, 'x'),
       std::string(kSize, 'y')},
      {"nothing kept of one stream",
       {"spam", std::to_string(kSize)},
       [](ChildLaunch& l) {
         l.outLimit = 0;
         l.errLimit = kSize;
       },
       "",
       std::string(kSize, 'y'),
       {},
       true,
       false},
      {"megabytes beyond the limit are read and dropped",
       {"spam", "3000000"},
       [](ChildLaunch& l) {
         l.outLimit = 1000;
         l.errLimit = 3000000;
       },
       std::string(1000, 'x'),
       std::string(3000000, 'y'),
       {},
       true,
       false},
      {"a replaced environment",
       {"env", "KELVANE_A", "env", "KELVANE_INHERITED"},
       [](ChildLaunch& l) { l.env = childEnv({"KELVANE_A=один два"}); },
       lines({"KELVANE_A=один два", "KELVANE_INHERITED unset"}),
       ""},
      {"the inherited environment",
       {"env", "KELVANE_A", "env", "KELVANE_INHERITED"},
       nullptr,
       lines({"KELVANE_A unset", "KELVANE_INHERITED=yes"}),
       ""},
      {"an empty environment",
       {"out", "ran"},
       [](ChildLaunch& l) { l.env = std::vector<std::string>{}; },
       lines({"ran"}),
       ""},
      {"the program's printLine writes UTF-8", {"print-line", "Привет, мир"}, nullptr, "Привет, мир\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto l = helperLaunch(c.steps);
    if (c.adjust) c.adjust(l);
    auto res = run(l);
    EXPECT_EQ(res.out.size(), c.out.size());
    EXPECT_TRUE(res.out == c.out) << res.out.substr(0, 200);
    EXPECT_EQ(res.err.size(), c.err.size());
    EXPECT_TRUE(res.err == c.err) << res.err.substr(0, 200);
    EXPECT_EQ(res.outTruncated, c.outCut);
    EXPECT_EQ(res.errTruncated, c.errCut);
    EXPECT_EQ(res.end, c.end) << res.end.text();
  }
  unsetEnv("KELVANE_INHERITED");
}

// The texts that ipatool's errors and the log show for how a child ended.
TEST(ChildEnd, SaysHowTheChildEnded) {
  const struct {
    ChildEnd end;
    const char* text;
  } cases[] = {
      {kClean, ""},
      {exitedWith(1), "exit status 1"},
      {exitedWith(3221225477u), "exit status 3221225477"},  // a Windows crash code, unsigned
      {kKilled, "signal: killed"},
      {{ChildEnd::How::unknown, 0}, "exit status unknown"},
#ifndef _WIN32
      {{ChildEnd::How::signalled, SIGTERM}, "signal: terminated"},
#endif
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.end.text(), c.text);
    EXPECT_EQ(c.end.ok(), std::string(c.text).empty()) << c.text;
  }
}

TEST(ChildProcess, RunsInTheGivenWorkingFolderWithTheGivenEnvironment) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "work dir";
  fs::create_directories(dir);
  auto l = helperLaunch({"env", "KEEP", "cwd"});
  l.workDir = dir;
  l.env = childEnv({"KEEP=kept"});
  auto res = run(l);
  const std::string first = lines({"KEEP=kept"});
  ASSERT_TRUE(res.out.starts_with(first) && res.out.ends_with(kNewline)) << res.out;
  const std::string printed =
      res.out.substr(first.size(), res.out.size() - first.size() - std::string(kNewline).size());
  std::error_code ec;
  EXPECT_TRUE(fs::equivalent(u8path(printed), dir, ec)) << res.out;
  EXPECT_EQ(res.end, kClean) << res.end.text();
}

TEST(ChildProcess, AMissingProgramIsAStartError) {
  const fs::path missing = fs::temp_directory_path() / "kelvane-no-such-program.exe";
  ChildLaunch l;
  l.program = missing;
  auto child = startChild(l);
  ASSERT_FALSE(child);
  const std::string prefix = "start " + missing.string() + ": ";
  EXPECT_EQ(child.error().rfind(prefix, 0), 0u) << child.error();
  EXPECT_GT(child.error().size(), prefix.size());

  // As ipatool's runs report it.
  auto none = ipatool::runChild(l, Cancel());
  EXPECT_FALSE(none.started);
  ASSERT_TRUE(none.failure);
  EXPECT_NE(none.failure->text().find(missing.string()), std::string::npos) << none.failure->text();
}

// The child ends at once but leaves a grandchild that holds its output open for a minute.
TEST(ChildProcess, StreamsHeldByAGrandchildAreAbandonedAfterTheExit) {
  auto l = helperLaunch({"spawn", "2", "sleep", "60000", "out", "done"});
  l.abandonAfter = 700ms;
  auto start = Clock::now();
  auto res = run(l);
  auto took = Clock::now() - start;
  EXPECT_EQ(res.out, lines({"done"}));
  EXPECT_EQ(res.end, kClean) << res.end.text();
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 20s);  // not the grandchild's minute
}

// A kill from another thread, or the cancellation of an ipatool run, ends a sleeping child and
// with it the child it started, which holds the same streams: otherwise collecting would wait
// until abandonAfter. The kill comes once the marker file shows that the last of them runs.
TEST(ChildProcess, AKillFromAnotherThreadEndsTheChildAndItsChildren) {
  TempDir tmp;
  for (bool throughCancel : {false, true}) {
    for (bool withGrandchild : {false, true}) {
      SCOPED_TRACE(std::string(throughCancel ? "cancelled run" : "kill()") + (withGrandchild ? ", grandchild" : ""));
      const fs::path marker =
          tmp.path() / (std::string(throughCancel ? "cancel-" : "kill-") + (withGrandchild ? "grandchild" : "child"));
      auto l = helperLaunch(
          withGrandchild ? std::vector<std::string>{"out", "started", "spawn", "4", "touch", marker.string(), "sleep",
                                                    "60000", "sleep", "60000"}
                         : std::vector<std::string>{"out", "started", "touch", marker.string(), "sleep", "60000"});
      l.abandonAfter = 120s;  // far past the bounds below
      Clock::time_point killedAt;
      ChildOutput res;
      if (throughCancel) {
        Cancel cancel;
        std::thread canceller([cancel, marker, &killedAt] {
          waitForFile(marker, 60s);
          killedAt = Clock::now();
          cancel.cancel();
        });
        auto ran = ipatool::runChild(l, cancel);
        canceller.join();
        ASSERT_TRUE(ran.failure);
        EXPECT_EQ(ran.failure->text(), "signal: killed");
        res = ran.output;
      } else {
        auto child = startChild(l);
        ASSERT_TRUE(child) << child.error();
        std::thread killer([c = *child, marker, &killedAt] {
          waitForFile(marker, 60s);
          killedAt = Clock::now();
          c->kill();
          c->kill();  // more than once is harmless
        });
        res = (*child)->collect();
        killer.join();
        (*child)->kill();  // after the end: nothing happens
      }
      auto ended = Clock::now();
      EXPECT_TRUE(fs::exists(marker));
      EXPECT_EQ(res.end, kKilled) << res.end.text();
      EXPECT_EQ(res.out, lines({"started"}));
      EXPECT_LT(ended - killedAt, 30s);
    }
  }
}

TEST(ChildProcess, AKillBeforeCollectingIsSeen) {
  auto child = startChild(helperLaunch({"sleep", "60000"}));
  ASSERT_TRUE(child) << child.error();
  (*child)->kill();
  auto start = Clock::now();
  EXPECT_EQ((*child)->collect().end, kKilled);
  EXPECT_LT(Clock::now() - start, 30s);
}

// The kill comes once the child has ended, before anything collected it.
TEST(ChildProcess, AKillAfterANormalExitChangesNothing) {
  TempDir tmp;
  const fs::path pidFile = tmp.path() / "pid";
  auto child = startChild(helperLaunch({"pid", pidFile.string(), "exit", "4"}));
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(waitForFile(pidFile, 60s));
  long pid = 0;
  std::ifstream(pidFile) >> pid;
  ASSERT_GT(pid, 0);
  bool ended = false;
  for (auto until = Clock::now() + 120s; !(ended = processEnded(pid)) && Clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(ended);
  (*child)->kill();
  EXPECT_EQ((*child)->collect().end, exitedWith(4));
}

TEST(StartDetached, StartsWithoutWaitingAndFailsForAMissingProgram) {
  TempDir tmp;
  const fs::path marker = tmp.path() / "touched";
  ASSERT_TRUE(startDetached(childHelper().string(), {"sleep", "200", "touch", marker.string()}));
  EXPECT_TRUE(waitForFile(marker, 60s));
  EXPECT_FALSE(startDetached("kelvane-no-such-program.exe", {}));
}

#ifndef _WIN32
// Windows: the children's job objects end them with this process, and endChildren does nothing.
TEST(ChildProcess, EndChildrenKillsWhatStillRunsAndWhatItStarted) {
  TempDir tmp;
  const fs::path marker = tmp.path() / "grandchild";
  auto child = startChild(helperLaunch({"spawn", "4", "touch", marker.string(), "sleep", "60000", "sleep", "60000"}));
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(waitForFile(marker, 60s));
  auto started = Clock::now();
  endChildren();
  auto out = (*child)->collect();
  EXPECT_EQ(out.end, kKilled) << out.end.text();
  EXPECT_LT(Clock::now() - started, 30s);  // the grandchild held no stream past the kill
}

// Descriptors are a POSIX matter: as the HTTP server's accepted connections are, this one is
// not close-on-exec, and still the child has only its standard streams.
TEST(ChildProcess, TakesNoDescriptorOfThisProcessButItsStreams) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[1], F_GETFD) & FD_CLOEXEC, 0);
  auto res = run(helperLaunch({"fd", std::to_string(fds[1]), "fd", "1"}));
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(res.end, kClean) << res.end.text();
  EXPECT_EQ(res.out, "closed\nopen\n");
}
#endif

}  // namespace
}  // namespace kelvane::platform
