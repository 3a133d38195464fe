#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "helper_path.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace kelvane::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ChildLaunch helperLaunch(std::vector<std::string> args) {
  ChildLaunch l;
  l.program = childHelper();
  l.args = std::move(args);
  return l;
}

ChildOutput run(const ChildLaunch& l) {
  auto child = startChild(l);
  if (!child) {
    ADD_FAILURE() << child.error();
    return {};
  }
  return (*child)->collect();
}

TEST(ChildProcess, CapturesStdoutAndStderrApartWithTheExitStatus) {
  ASSERT_TRUE(std::filesystem::exists(childHelper())) << childHelper();
  auto failed = run(helperLaunch({"out", "hello", "err", "oops", "out", "again", "exit", "3"}));
  EXPECT_EQ(failed.out, "hello\r\nagain\r\n");
  EXPECT_EQ(failed.err, "oops\r\n");
  EXPECT_FALSE(failed.outTruncated);
  EXPECT_EQ(failed.failure, "exit status 3");

  auto ok = run(helperLaunch({"out", "fine"}));
  EXPECT_EQ(ok.out, "fine\r\n");
  EXPECT_EQ(ok.err, "");
  EXPECT_EQ(ok.failure, "");
}

TEST(ChildProcess, ArgumentsArriveExactly) {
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
  std::vector<std::string> args{"args"};
  args.insert(args.end(), tricky.begin(), tricky.end());
  auto res = run(helperLaunch(args));
  std::string expected;
  for (const auto& a : tricky) expected += a + '\0';
  EXPECT_EQ(res.out, expected);
  EXPECT_EQ(res.failure, "");
}

TEST(ChildProcess, KeepsOnlyUpToTheLimitAndReadsTheRest) {
  struct Case {
    std::size_t outLimit, errLimit;
    bool outCut, errCut;
  };
  constexpr std::size_t kSize = 300000;  // more than one pipe buffer: the child must not block
  for (Case c : {Case{1000, 10, true, true}, Case{kSize, kSize + 1, false, false}, Case{0, kSize, true, false}}) {
    auto l = helperLaunch({"spam", std::to_string(kSize)});
    l.outLimit = c.outLimit;
    l.errLimit = c.errLimit;
    auto res = run(l);
    EXPECT_EQ(res.out, std::string(std::min(kSize, c.outLimit), 'x')) << c.outLimit;
    EXPECT_EQ(res.err, std::string(std::min(kSize, c.errLimit), 'y')) << c.errLimit;
    EXPECT_EQ(res.outTruncated, c.outCut) << c.outLimit;
    EXPECT_EQ(res.errTruncated, c.errCut) << c.errLimit;
    EXPECT_EQ(res.failure, "");
  }
}

// A kill from another thread ends a sleeping child, and with it the child it started, which
// holds the same pipes: otherwise collect() would wait until abandonAfter. The kill comes once
// the marker file shows that the last of them is running.
TEST(ChildProcess, KillFromAnotherThreadEndsTheChildAndItsChildren) {
  TempFolder dir(L"kelvane-kill");
  for (bool withGrandchild : {false, true}) {
    auto marker = dir.path() / (withGrandchild ? L"grandchild" : L"child");
    auto l = helperLaunch(withGrandchild ? std::vector<std::string>{"out", "started", "spawn", "4", "touch", marker.string(),
                                                                    "sleep", "60000", "sleep", "60000"}
                                         : std::vector<std::string>{"out", "started", "touch", marker.string(), "sleep", "60000"});
    l.abandonAfter = 20s;
    auto child = startChild(l);
    ASSERT_TRUE(child) << child.error();
    Clock::time_point killedAt;
    std::thread killer([c = *child, marker, &killedAt] {
      for (auto until = Clock::now() + 15s; !std::filesystem::exists(marker) && Clock::now() < until;)
        std::this_thread::sleep_for(20ms);
      killedAt = Clock::now();
      c->kill();
      c->kill();
    });
    auto res = (*child)->collect();
    auto ended = Clock::now();
    killer.join();
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_EQ(res.failure, "signal: killed") << withGrandchild;
    EXPECT_EQ(res.out, "started\r\n") << withGrandchild;
    EXPECT_LT(ended - killedAt, 10s) << withGrandchild;
    (*child)->kill();  // after the end: nothing happens
  }
}

TEST(ChildProcess, KillBeforeCollectIsSeen) {
  auto child = startChild(helperLaunch({"sleep", "60000"}));
  ASSERT_TRUE(child);
  (*child)->kill();
  auto start = Clock::now();
  EXPECT_EQ((*child)->collect().failure, "signal: killed");
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(ChildProcess, KillAfterANormalExitChangesNothing) {
  auto child = startChild(helperLaunch({"exit", "4"}));
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(500ms);
  (*child)->kill();
  EXPECT_EQ((*child)->collect().failure, "exit status 4");
}

// The child ends at once but leaves a grandchild that holds its output open for a minute.
TEST(ChildProcess, StreamsHeldByAGrandchildAreAbandonedAfterTheExit) {
  auto l = helperLaunch({"spawn", "2", "sleep", "60000", "out", "done"});
  l.abandonAfter = 700ms;
  auto start = Clock::now();
  auto res = run(l);
  auto took = Clock::now() - start;
  EXPECT_EQ(res.out, "done\r\n");
  EXPECT_EQ(res.failure, "");
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 10s);
}

TEST(ChildProcess, EnvironmentIsReplacedOrInherited) {
  auto l = helperLaunch({"env", "KELVANE_A", "env", "KELVANE_INHERITED", "env", "SystemRoot"});
  l.env = std::vector<std::string>{"KELVANE_A=один два", "SystemRoot=" + getEnv("SystemRoot")};
  setEnv("KELVANE_INHERITED", "yes");
  auto replaced = run(l);
  EXPECT_EQ(replaced.out, "KELVANE_A=один два\r\nKELVANE_INHERITED unset\r\nSystemRoot=" + getEnv("SystemRoot") + "\r\n");

  l.env.reset();
  auto inherited = run(l);
  EXPECT_EQ(inherited.out, "KELVANE_A unset\r\nKELVANE_INHERITED=yes\r\nSystemRoot=" + getEnv("SystemRoot") + "\r\n");
  unsetEnv("KELVANE_INHERITED");

  auto empty = helperLaunch({"out", "ran"});
  empty.env = std::vector<std::string>{};
  EXPECT_EQ(run(empty).out, "ran\r\n");
}

TEST(ChildProcess, RunsInTheGivenWorkingFolder) {
  TempFolder dir(L"kelvane work dir");
  auto l = helperLaunch({"cwd"});
  l.workDir = dir.path();
  auto res = run(l);
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(std::u8string(res.out.begin(), res.out.end() - 2)), dir.path(), ec))
      << res.out;
}

TEST(ChildProcess, AMissingProgramIsAStartError) {
  ChildLaunch l;
  l.program = std::filesystem::temp_directory_path() / L"kelvane-no-such-program.exe";
  auto child = startChild(l);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().rfind("start " + l.program.string() + ": ", 0), 0u) << child.error();
  EXPECT_GT(child.error().size(), ("start " + l.program.string() + ": ").size());
}

TEST(ChildProcess, PrintLineWritesUtf8ToRedirectedOutput) {
  auto res = run(helperLaunch({"print-line", "Привет, мир"}));
  EXPECT_EQ(res.out, "Привет, мир\n");
}

TEST(StartDetached, StartsWithoutWaitingAndFailsForAMissingProgram) {
  TempFolder dir(L"kelvane-detached");
  auto marker = dir.path() / L"touched";
  ASSERT_TRUE(startDetached(childHelper().string(), {"sleep", "200", "touch", marker.string()}));
  auto until = Clock::now() + 15s;
  while (!std::filesystem::exists(marker) && Clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_FALSE(startDetached("kelvane-no-such-program.exe", {}));
}

TEST(Environment, ListsVariablesWithoutTheDriveEntries) {
  setEnv("KELVANE_LISTED", "значение");
  auto all = environment();
  unsetEnv("KELVANE_LISTED");
  EXPECT_NE(std::find(all.begin(), all.end(), "KELVANE_LISTED=значение"), all.end());
  for (const auto& e : all) EXPECT_NE(e.front(), '=') << e;
}

TEST(OwnExecutable, IsThisTestProgram) {
  auto self = ownExecutable();
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->is_absolute());
  EXPECT_EQ(self->filename(), L"kelvane_win_process_test.exe");
  EXPECT_TRUE(std::filesystem::is_regular_file(*self));
}

TEST(FindOnPath, SearchesPathWithAndWithoutExe) {
  TempFolder a(L"kelvane-path-a"), b(L"kelvane path b");
  for (auto p : {a.path() / L"tool.exe", b.path() / L"tool.exe", b.path() / L"script.cmd"})
    std::fclose(::_wfopen(p.c_str(), L"w"));
  std::filesystem::create_directory(a.path() / L"folder.exe");
  std::string saved = getEnv("PATH");
  setEnv("PATH", ";" + a.path().string() + ";\"" + b.path().string() + "\"");
  struct Case {
    const char* name;
    std::optional<std::filesystem::path> want;
  };
  for (const Case& c : {Case{"tool", a.path() / L"tool.exe"}, Case{"tool.exe", a.path() / L"tool.exe"},
                        Case{"script.cmd", b.path() / L"script.cmd"}, Case{"folder", std::nullopt},
                        Case{"missing", std::nullopt}}) {
    EXPECT_EQ(findOnPath(c.name), c.want) << c.name;
  }
  setEnv("PATH", saved);
}

}  // namespace
}  // namespace kelvane::platform
