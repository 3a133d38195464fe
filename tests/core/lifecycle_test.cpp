// How the running program starts, hands over to a running copy and ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "support/running_app.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;

// Reads the whole file as text; a file that cannot be opened reads as empty.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(Lifecycle, GoodbyeEndsTheProcessAndRemovesTheInstanceFile) {
  RunningApp app;
  ASSERT_TRUE(app.started()) << app.process->output();
  EXPECT_EQ(readFile(app.dataDir / "instance.url"), app.page.url);
  // instance.url holds the page address with its token, so only its owner may read or write it.
  auto perms = std::filesystem::status(app.dataDir / "instance.url").permissions() & std::filesystem::perms::all;
  EXPECT_EQ(perms, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Timed from before the request: the program's 3 s start when it reads the goodbye, so the
  // wait below can only be longer, however slowly the answer comes back.
  auto start = std::chrono::steady_clock::now();
  auto bye = app.client().Post("/bye?t=" + app.page.token, "", "text/plain");
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->status, 204);
  // Exit status 0 shows the goodbye is a normal end, and the instance file goes with it.
  auto status = app.process->waitExit(120s);
  ASSERT_TRUE(status) << "still running 120 s after goodbye";
  EXPECT_EQ(*status, 0);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 3s) << "the goodbye waits 3 s for a reload";
  EXPECT_FALSE(std::filesystem::exists(app.dataDir / "instance.url"));
}

TEST(Lifecycle, PingAfterGoodbyeKeepsItRunning) {
  RunningApp app;
  ASSERT_TRUE(app.started()) << app.process->output();
  ASSERT_TRUE(app.client().Post("/bye?t=" + app.page.token, "", "text/plain"));
  // Within the 3 s after the goodbye, a ping counts as a reload and keeps the program running.
  auto ping = app.api("/api/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->body, "{\"ok\":true}\n");
  EXPECT_FALSE(app.process->waitExit(5s)) << "a reload cancels the goodbye";
  ASSERT_TRUE(app.api("/api/state"));
}

TEST(Lifecycle, SecondStartHandsOverToTheRunningCopy) {
  RunningApp first;
  ASSERT_TRUE(first.started()) << first.process->output();
  auto stamp = std::filesystem::last_write_time(first.dataDir / "instance.url");

  // The second copy shares the data folder but asks for a fixed port: were it to open a
  // listener of its own, that port would answer.
  Process second(kelvaneBinary(), {{"KELVANE_DATA", first.dataDir.string()},
                                   {"KELVANE_OUT", first.outDir.string()},
                                   {"KELVANE_NO_WINDOW", "1"},
                                   {"KELVANE_PRINT_URL", ""}});
  // The second copy prints the first copy's address after "Kelvane: " and exits 0 without
  // rewriting instance.url, whose time stamp and text stay as they were.
  auto handed = second.waitForLine("Kelvane: ", 120s);
  ASSERT_TRUE(handed) << second.output();
  EXPECT_EQ(*handed, first.page.url);
  auto status = second.waitExit(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(std::filesystem::last_write_time(first.dataDir / "instance.url"), stamp);
  EXPECT_EQ(readFile(first.dataDir / "instance.url"), first.page.url);
  // The first copy serves on.
  auto state = first.api("/api/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
}

TEST(Lifecycle, StaleInstanceFileIsReplaced) {
  TempDir dir;
  auto data = dir.path() / "data";
  std::filesystem::create_directories(data);
  // A leftover file naming an address the new start does not serve; the new page address must
  // replace it.
  std::ofstream(data / "instance.url") << "http://127.0.0.1:1/?t=dead";
  RunningApp app({}, &data);
  ASSERT_TRUE(app.started()) << app.process->output();
  EXPECT_EQ(readFile(data / "instance.url"), app.page.url);
}

TEST(Lifecycle, ListenerPort) {
  {
    // A port that is not a number ends the start with status 1 before instance.url is written.
    RunningApp bad(Env{{"KELVANE_PORT", "abc"}});
    EXPECT_FALSE(bad.started());
    auto status = bad.process->waitExit(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_FALSE(std::filesystem::exists(bad.dataDir / "instance.url"));
  }
  // Port 0 means any port; the page still reports the real one, above 0.
  RunningApp any(Env{{"KELVANE_PORT", "0"}});
  ASSERT_TRUE(any.started()) << any.process->output();
  EXPECT_GT(any.page.port, 0);
}

// With KELVANE_PRINT_URL set to 1 the address is printed bare on a line of its own, as well as
// after "Kelvane: ".
TEST(Lifecycle, PrintURLWritesTheBareAddress) {
  TempDir dir;
  Process p(kelvaneBinary(), {{"KELVANE_DATA", (dir.path() / "d").string()},
                              {"KELVANE_OUT", (dir.path() / "o").string()},
                              {"KELVANE_NO_WINDOW", "1"},
                              {"KELVANE_PRINT_URL", "1"}});
  // waitForLine returns the text after the prefix, so the two lines are compared after putting the
  // prefix back.
  auto line = p.waitForLine("http://127.0.0.1:", 120s);
  ASSERT_TRUE(line) << p.output();
  auto announced = p.waitForLine("Kelvane: ", 60s);
  ASSERT_TRUE(announced);
  EXPECT_EQ("http://127.0.0.1:" + *line, *announced);
}

// Other local users can read command lines, so the browser is handed a file of this user's
// that forwards to the page, never the address with its token; so is a second start's.
TEST(Lifecycle, ThePageOpensThroughAPrivateFile) {
  TempDir dir;
  const auto bin = dir.path() / "bin";
  const auto calls = dir.path() / "xdg-open.log";
  std::filesystem::create_directories(bin);
  // A fake xdg-open, found first on PATH, logs its arguments as one line per call, so the log
  // shows what the browser would be handed; DISPLAY is set and KELVANE_NO_WINDOW left empty, and
  // the test expects the page to be opened.
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << calls.string() << "'\n";
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const Env env{{"KELVANE_DATA", (dir.path() / "data").string()},
                {"KELVANE_OUT", (dir.path() / "out").string()},
                {"KELVANE_NO_WINDOW", ""},
                {"KELVANE_PRINT_URL", "1"},
                {"DISPLAY", ":77"},
                {"PATH", bin.string() + ":/usr/bin:/bin"}};
  Process first(kelvaneBinary(), env);
  auto line = first.waitForLine("http://127.0.0.1:", 20s);
  ASSERT_TRUE(line) << first.output();
  const std::string url = "http://127.0.0.1:" + *line;
  // The token is everything after "?t=" in the printed address.
  const std::string token = url.substr(url.find("?t=") + 3);
  ASSERT_FALSE(token.empty());

  // Polls the log every 50 ms for up to 20 s until it holds at least count lines, then returns it
  // as it stands.
  auto opened = [&](std::size_t count) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(50ms)) {
      std::string text = readFile(calls);
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count) return text;
    }
    return readFile(calls);
  };
  // The browser is given data/open-page.html, readable by its owner only, whose meta refresh sends
  // it straight on to the full address.
  const auto page = dir.path() / "data" / "open-page.html";
  EXPECT_EQ(opened(1), page.string() + "\n");
  auto mode = std::filesystem::status(page).permissions();
  EXPECT_EQ(mode & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::string html = readFile(page);
  EXPECT_NE(html.find("<meta http-equiv=\"refresh\" content=\"0;url=" + url + "\">"), std::string::npos) << html;

  // A second start with the same environment hands over and exits 0, opening the same file again;
  // neither call puts the token on a command line.
  Process second(kelvaneBinary(), env);
  auto status = second.waitExit(20s);
  ASSERT_TRUE(status) << second.output();
  EXPECT_EQ(*status, 0);
  std::string both = opened(2);
  EXPECT_EQ(both, page.string() + "\n" + page.string() + "\n");
  EXPECT_EQ(both.find(token), std::string::npos);
}

}  // namespace
}  // namespace kelvane
