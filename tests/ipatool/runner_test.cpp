/*
 * Tests Session's runs of ipatool through FakeToolFixture, whose fake tool acts on the knobs set
 * with scenario(). The fake tool records each run's environment, arguments and working folder,
 * which are read back with runs(); log() returns the logged text. The runs check the environment
 * and fixed arguments the child gets and how its error text is chosen. They also cover
 * cancellation and timeouts, retries of storefront failures, setting aside an unreadable cookie
 * file, dropping a failing proxy, replacing the keychain passphrase and adopting a shared sign-in.
 */
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <thread>

#include "fake_tool_fixture.h"
#include "ipatool/home.h"
#include "platform/process.h"
#include "support/local_proxies.h"

namespace kelvane::ipatool {

namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Looks up a variable in a recorded run's env object, giving "<unset>" when it is absent so a
// missing variable can be told apart from an empty one.
std::string envOf(const json& run, const char* name) { return run["env"].value(name, std::string("<unset>")); }

class RunnerTest : public FakeToolFixture {};

// Fills the parent environment with three kinds of values: ones the child must not inherit (home,
// XDG state and data, a proxy), one it must keep unchanged, and two it must see replaced.
TEST_F(RunnerTest, TheChildGetsItsProfileHomeAndNoneOfOurs) {
  std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_STATE_HOME", (tmp.path() / "xdg-state").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (tmp.path() / "xdg-data").c_str(), 1);
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("KELVANE_KEEP_ME", "1", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus", 1);
  ::setenv("XDG_CACHE_HOME", (tmp.path() / "xdg-cache").c_str(), 1);
  Session s = session();
  // An empty proxy argument gives the first run no proxy variables.
  IpaRun run = s.runVia(Cancel(), "", {"auth", "info"});

  auto all = runs();
  ASSERT_EQ(all.size(), 1u);
  const json& r = all[0];
  // Both home variables point at the profile's home, so ipatool keeps its state there whatever
  // HOME the parent had.
  for (const char* name : {"HOME", "USERPROFILE"}) EXPECT_EQ(envOf(r, name), s.home.string()) << name;
  // The Windows home parts, the XDG state and data folders and every proxy spelling must all be
  // absent.
  for (const char* name : {"HOMEDRIVE", "HOMEPATH", "XDG_STATE_HOME", "XDG_DATA_HOME", "HTTPS_PROXY", "HTTP_PROXY",
                           "http_proxy", "https_proxy"})
    EXPECT_EQ(envOf(r, name), "<unset>") << name;
  EXPECT_EQ(envOf(r, "KELVANE_KEEP_ME"), "1");
  // No desktop keyring (it would hold one session for every profile), one shared cache.
  EXPECT_EQ(envOf(r, "DBUS_SESSION_BUS_ADDRESS"), "disabled:");
  // The cache is shared by all profiles under data/ipatool-cache, instead of the parent's
  // XDG_CACHE_HOME.
  EXPECT_EQ(envOf(r, "XDG_CACHE_HOME"), (data / "ipatool-cache").string());
  EXPECT_EQ(r["cwd"], s.home.string());
  EXPECT_TRUE(fs::is_directory(s.home / ".ipatool"));  // its state went into the profile
  // The parent's XDG state folder is never created, showing the child did not write there.
  EXPECT_FALSE(fs::exists(tmp.path() / "xdg-state"));

  // The fixed options come last, the passphrase from the protected key file.
  std::vector<std::string> args = r["args"];
  // The count is two caller arguments, four fixed options and the passphrase value: 2 + 4 + 1 = 7.
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 2), (std::vector<std::string>{"auth", "info"}));
  EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.begin() + 6),
            (std::vector<std::string>{"--format", "json", "--non-interactive", "--keychain-passphrase"}));
  std::string pass = args[6];
  // The passphrase is 48 lower-case hex characters and matches the key file exactly. The key file
  // must be 0600 and the profile home 0700.
  EXPECT_TRUE(std::regex_match(pass, std::regex("[0-9a-f]{48}"))) << pass;
  EXPECT_EQ(readAll(data / "keychain.key"), pass);
  struct stat st {};
  ASSERT_EQ(::stat((data / "keychain.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(s.home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The fake tool's default answer without a signed-in account is the keyring error, passed
  // through as the run's error text.
  ASSERT_TRUE(run.err);
  EXPECT_EQ(run.err->text(), "failed to get account: The specified item could not be found in the keyring");
  // The passphrase travels on the command line but must never reach the log.
  EXPECT_EQ(log().find(pass), std::string::npos);

  // A proxy reaches the child under both names.
  s.runVia(Cancel(), "http://127.0.0.1:3128", {"auth", "info"});
  // A proxy given to runVia reaches the child under both upper-case names.
  EXPECT_EQ(envOf(runs()[1], "HTTPS_PROXY"), "http://127.0.0.1:3128");
  EXPECT_EQ(envOf(runs()[1], "HTTP_PROXY"), "http://127.0.0.1:3128");
  // Removes the variables set at the start of the test and puts HOME back.
  for (const char* n : {"XDG_STATE_HOME", "XDG_DATA_HOME", "http_proxy", "KELVANE_KEEP_ME", "DBUS_SESSION_BUS_ADDRESS",
                        "XDG_CACHE_HOME"})
    ::unsetenv(n);
  ::setenv("HOME", savedHome.c_str(), 1);
}

// homeEnvFor adds HOMEDRIVE and HOMEPATH only when a volume is given, with HOMEPATH being the path
// minus the volume. For example, D:\Data\profiles\ab12 with D: gives \Data\profiles\ab12.
TEST(HomeEnv, WindowsHomesCarryTheirDriveAndPath) {
  EXPECT_EQ(homeEnvFor(R"(D:\Data\profiles\ab12)", "D:"),
            (std::vector<std::string>{R"(HOME=D:\Data\profiles\ab12)", R"(USERPROFILE=D:\Data\profiles\ab12)",
                                      "HOMEDRIVE=D:", R"(HOMEPATH=\Data\profiles\ab12)"}));
  EXPECT_EQ(homeEnvFor("/var/lib/k/profiles/ab12", ""),
            (std::vector<std::string>{"HOME=/var/lib/k/profiles/ab12", "USERPROFILE=/var/lib/k/profiles/ab12"}));
  struct Case {
    const char* path;
    const char* volume;
  };
  // windowsVolumeName accepts a drive letter, or a server and share with either slash. A server
  // without a share, three leading slashes, a POSIX path or a digit in place of the drive letter
  // each give empty.
  const Case cases[] = {{R"(C:\Users\x)", "C:"},
                        {"d:", "d:"},
                        {R"(\\srv\share\home)", R"(\\srv\share)"},
                        {"//srv/share", "//srv/share"},
                        {R"(\\srv)", ""},
                        {R"(\\\x\y)", ""},
                        {"/home/x", ""},
                        {"1:/x", ""}};
  for (const auto& c : cases) EXPECT_EQ(platform::windowsVolumeName(c.path), c.volume) << c.path;
}

// The three knob sets give an error line despite a successful exit, a failure with no output at
// all, and the default keyring failure. Each must yield its own text, the silent one being
// "ipatool: exit status 1".
TEST_F(RunnerTest, ErrorsComeFromTheLinesThenStandardErrorThenTheExit) {
  struct Case {
    json knobs;
    std::string want;
  };
  const Case cases[] = {
      {{{"errorLevelSuccess", "store is closed"}}, "store is closed"},
      {{{"silentFailure", true}}, "ipatool: exit status 1"},
      {json::object(), "failed to get account: The specified item could not be found in the keyring"},
  };
  for (const auto& c : cases) {
    scenario(c.knobs);
    IpaRun run = session().runVia(Cancel(), "", {"auth", "info"});
    ASSERT_TRUE(run.err) << c.knobs.dump();
    EXPECT_EQ(run.err->text(), c.want);
  }
  // Only the run that ended without a reason leaves how it ended in the log.
  const std::string logged = log();
  // Exactly one "ipatool auth info: " entry may be in the log, and it must be the exit-status one.
  auto first = logged.find("ipatool auth info: ");
  ASSERT_NE(first, std::string::npos) << logged;
  EXPECT_EQ(logged.find("ipatool auth info: ", first + 1), std::string::npos) << logged;
  EXPECT_NE(logged.find("ipatool auth info: exit status 1"), std::string::npos) << logged;
}

// decodeLines keeps only lines that parse as JSON objects once surrounding spaces and the carriage
// return are trimmed. It drops plain text, a broken object and an array, so 3 lines remain. has
// matches a fragment ignoring case.
TEST(IpaResult, LinesAndTheirRules) {
  std::string out =
      "starting\n{\"level\":\"info\",\"name\":\"A\",\"email\":\"a@x\"}\n{broken\n  "
      "{\"level\":\"info\",\"message\":\"2FA Code Is Required; run again\"}  \r\n[1,2]\n";
  std::string err = "{\"level\":\"error\",\"error\":\"boom\",\"success\":false}\nplain text\n";
  // errText here takes the error field of the standard-error line, giving "boom".
  IpaResult r{decodeLines(out, err), err};
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(r.errText(), "boom");
  EXPECT_TRUE(r.has("2fa code is required"));
  EXPECT_FALSE(r.has("password"));
  EXPECT_EQ(r.last().str("message"), "2FA Code Is Required; run again");
  EXPECT_EQ(r.last().str("missing"), "");

  IpaResult levelOnly{
      decodeLines("{\"level\":\"error\",\"message\":\"\"}\n{\"level\":\"error\",\"message\":\"m\"}\n", ""), ""};
  // An error-level line with an empty message is passed over for the next one that has text.
  EXPECT_EQ(levelOnly.errText(), "m");
  IpaResult allErrors{decodeLines("{\"error\":\"x\"}\n", ""), ""};
  // When the only line carries an error, last() is expected to give no fields.
  EXPECT_TRUE(allErrors.last().fields.empty());

  // Output without a final line break runs into the first line of standard error.
  EXPECT_EQ(decodeLines("{\"a\":1}\n{\"b\":", "2}\n{\"c\":3}").size(), 3u);
  // A line too long to read ends the reading; what came before it stays.
  std::string longLine = "{\"a\":\"" + std::string(100, 'x') + "\"}";
  // With a 64-byte limit, the 100-character line stops the decoding. Only the first line survives,
  // and the line after the long one is lost too.
  EXPECT_EQ(decodeLines("{\"a\":1}\n" + longLine + "\n{\"b\":2}\n", "", 64).size(), 1u);
}

// The hanging fake tool never exits on its own. A detached thread cancels after 200 ms, and the
// error must be errors::cancelled.
TEST_F(RunnerTest, CancellationKillsTheRunAndReportsItself) {
  scenario({{"hang", true}});
  Cancel cancel;
  std::thread([cancel] {
    std::this_thread::sleep_for(200ms);
    cancel.cancel();
  }).detach();
  auto started = std::chrono::steady_clock::now();
  IpaRun run = session().run(cancel, {"auth", "info"});
  ASSERT_TRUE(run.err);
  EXPECT_TRUE(run.err->is(errors::cancelled)) << run.err->text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);  // the hanging run never ends by itself

  // A Cancel that only carries a 200 ms timeout must report errors::timedOut, not cancellation.
  IpaRun timed = session().run(Cancel().withTimeout(200ms), {"auth", "info"});
  ASSERT_TRUE(timed.err);
  EXPECT_TRUE(timed.err->is(errors::timedOut));
}

// Two storefront failures followed by a success take 3 runs, and the retry is logged with the
// fixture's 10 ms delay. With failures that never stop, info gives up after 4 runs (the first plus
// three retries) and returns the last failure's text.
TEST_F(RunnerTest, StorefrontFailuresAreRetriedThreeTimes) {
  scenario({{"storefrontFailures", 2}});
  auto acct = session().login(Cancel(), "ann@example.com", "pw-1", "");
  ASSERT_TRUE(acct) << acct.error().text();
  EXPECT_EQ(runs().size(), 3u);
  EXPECT_NE(log().find("ipatool auth login: failed to get storefront header: header not found; retrying in 10ms"),
            std::string::npos)
      << log();

  scenario({{"storefrontFailures", 100}});
  auto failed = session().info(Cancel());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "failed to get storefront header: header not found");
  EXPECT_EQ(runs().size(), 3u + 4u);

  // Other failures are not retried.
  scenario({{"silentFailure", true}});
  EXPECT_FALSE(session().info(Cancel()));
  EXPECT_EQ(runs().size(), 3u + 4u + 1u);
}

// With 20 s retry delays, the waiter cancels 100 ms after the first wait is logged. run must then
// return within 10 s and report the storefront failure rather than cancellation, without starting
// a second run.
TEST_F(RunnerTest, CancellingTheRetryWaitReturnsAtOnce) {
  scenario({{"storefrontFailures", 100}});
  Session s = session();
  s.timings.retryDelays = {20s, 20s, 20s};
  Cancel cancel;
  std::chrono::steady_clock::time_point cancelledAt;
  std::thread waiter([&] {
    // Cancel once the first attempt has failed and the wait has begun.
    auto until = std::chrono::steady_clock::now() + 120s;
    while (log().find("retrying in 20s") == std::string::npos && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    cancelledAt = std::chrono::steady_clock::now();
    cancel.cancel();
  });
  IpaRun run = s.run(cancel, {"auth", "info"});
  auto returned = std::chrono::steady_clock::now();
  waiter.join();
  EXPECT_LT(returned - cancelledAt, 10s);  // not the 20 s wait
  ASSERT_TRUE(run.err);
  EXPECT_EQ(run.err->text(), "failed to get storefront header: header not found");
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_NE(log().find("retrying in 20s"), std::string::npos);
}

// After a sign-in, the cookie file is overwritten with text that is not JSON, yet info must still
// succeed. The file must be renamed exactly once, to cookies.broken- plus at least nine digits,
// with its content kept.
TEST_F(RunnerTest, AnUnreadableCookieFileIsSetAsideAndTheRunRepeated) {
  Session s = session();
  ASSERT_TRUE(s.login(Cancel(), "ann@example.com", "pw-1", ""));
  std::ofstream(s.home / ".ipatool" / "cookies") << "xx not json";
  auto acct = s.info(Cancel());
  ASSERT_TRUE(acct) << acct.error().text();
  EXPECT_EQ(acct->Email, "ann@example.com");
  int broken = 0;
  for (const auto& e : fs::directory_iterator(s.home / ".ipatool")) {
    std::string name = e.path().filename().string();
    if (std::regex_match(name, std::regex(R"(cookies\.broken-\d{9,})"))) {
      ++broken;
      EXPECT_EQ(readAll(e.path()), "xx not json");
    }
  }
  EXPECT_EQ(broken, 1);
  EXPECT_NE(log().find("ipatool: unreadable cookie file set aside"), std::string::npos);
}

// With failBehindProxy, the first run gets the live proxy under both names and fails. The second
// run has no proxy and succeeds, and both steps are logged.
TEST_F(RunnerTest, AProxyThatFailsIsDroppedForASecondAttempt) {
  LocalProxy proxy = LocalProxy::http();
  ASSERT_TRUE(proxy.running());
  ::setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
  scenario({{"failBehindProxy", true}});
  auto acct = session().login(Cancel(), "ann@example.com", "pw-1", "");
  ASSERT_TRUE(acct) << acct.error().text();
  auto all = runs();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(envOf(all[0], "HTTPS_PROXY"), proxy.url());
  EXPECT_EQ(envOf(all[0], "HTTP_PROXY"), proxy.url());
  EXPECT_EQ(envOf(all[1], "HTTPS_PROXY"), "<unset>");
  EXPECT_EQ(envOf(all[1], "HTTP_PROXY"), "<unset>");
  EXPECT_NE(log().find("ipatool via proxy: failed to get bag: "), std::string::npos);
  EXPECT_NE(log().find("; retrying direct"), std::string::npos);

  // A proxy that is down is not handed to ipatool at all.
  proxy.stop();
  // Once the proxy is stopped, the next run gets no proxy variable at all.
  ASSERT_TRUE(session().info(Cancel()));
  EXPECT_EQ(envOf(runs().back(), "HTTPS_PROXY"), "<unset>");
  ::unsetenv("HTTPS_PROXY");
}

// passphrase returns the same value while data/keychain.key exists. Removing that file makes a new
// value, which clears every profile's .ipatool folder but keeps the profile folders. p2 is then
// signed out, and its error must not contain the new passphrase.
TEST_F(RunnerTest, ANewPassphraseDropsEveryProfilesKeychain) {
  ASSERT_TRUE(session("p1").login(Cancel(), "ann@example.com", "pw-1", ""));
  ASSERT_TRUE(session("p2").login(Cancel(), "ann@example.com", "pw-1", ""));
  auto first = tool.passphrase();
  ASSERT_TRUE(first);
  EXPECT_EQ(tool.passphrase().value_or(""), *first);
  EXPECT_TRUE(session("p2").info(Cancel()));

  fs::remove(data / "keychain.key");
  auto second = tool.passphrase();
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_FALSE(fs::exists(data / "profiles" / "p1" / ".ipatool"));
  EXPECT_FALSE(fs::exists(data / "profiles" / "p2" / ".ipatool"));
  EXPECT_TRUE(fs::exists(data / "profiles" / "p2"));
  auto signedOut = session("p2").info(Cancel());
  ASSERT_FALSE(signedOut);
  EXPECT_EQ(signedOut.error().text().find(*second), std::string::npos);
}

TEST_F(RunnerTest, WithoutAToolNothingRuns) {
  // With the program copy removed and PATH pointing at an empty folder, the run must fail with the
  // not-found text and start no process.
  fs::remove(program / "ipatool");
  std::string savedPath = std::getenv("PATH");
  ::setenv("PATH", (tmp.path() / "empty").c_str(), 1);
  IpaRun run = session().run(Cancel(), {"auth", "info"});
  ::setenv("PATH", savedPath.c_str(), 1);
  ASSERT_TRUE(run.err);
  EXPECT_EQ(run.err->text(), "ipatool не найден");
  EXPECT_TRUE(runs().empty());
}

// A shared folder holding only cookies has nothing to adopt, so no .ipatool folder appears in the
// profile home.
TEST_F(RunnerTest, ASharedSignInIsAdoptedOnce) {
  fs::path shared = tmp.path() / "user" / ".ipatool";
  fs::path home = data / "profiles" / "p1";
  fs::create_directories(shared);
  std::ofstream(shared / "cookies") << "[]";
  // Without an account there is nothing to adopt.
  ASSERT_TRUE(adoptSharedSession(shared, home));
  EXPECT_FALSE(fs::exists(home / ".ipatool"));

  // Once an account exists, it is copied with mode 0600. The unreadable cookie file, the subfolder
  // and the self-referencing symlink are all skipped, and the skipped cookies are logged.
  std::ofstream(shared / "account") << "sealed";
  std::ofstream(shared / "cookies") << "{broken";
  fs::create_directories(shared / "sub");
  fs::create_symlink("loop", shared / "loop");  // an entry whose type cannot be read
  ASSERT_TRUE(adoptSharedSession(shared, home));
  EXPECT_EQ(fs::symlink_status(home / ".ipatool" / "loop").type(), fs::file_type::not_found);
  EXPECT_EQ(readAll(home / ".ipatool" / "account"), "sealed");
  EXPECT_FALSE(fs::exists(home / ".ipatool" / "cookies"));
  EXPECT_FALSE(fs::exists(home / ".ipatool" / "sub"));
  EXPECT_NE(log().find("ipatool session: skipped a cookie file ipatool cannot read"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((home / ".ipatool" / "account").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A home with its own sign-in is left alone.
  std::ofstream(shared / "account") << "newer";
  // A home that already has an account keeps its own, even after the shared one changes.
  ASSERT_TRUE(adoptSharedSession(shared, home));
  EXPECT_EQ(readAll(home / ".ipatool" / "account"), "sealed");

  ::setenv("HOMEDRIVE", "", 1);
  ::setenv("HOMEPATH", (tmp.path() / "user").c_str(), 1);
  // With HOMEDRIVE empty, sharedIpatoolDir is HOMEPATH plus .ipatool. With both unset it is an
  // empty path.
  EXPECT_EQ(sharedIpatoolDir(), shared);
  ::unsetenv("HOMEPATH");
  ::unsetenv("HOMEDRIVE");
  EXPECT_EQ(sharedIpatoolDir(), fs::path());
}

}  // namespace
}  // namespace kelvane::ipatool
