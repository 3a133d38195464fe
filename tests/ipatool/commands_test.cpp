#include <atomic>
#include <thread>

#include "fake_tool_fixture.h"

namespace kelvane::ipatool {

namespace fs = std::filesystem;
namespace {

using nlohmann::json;

IpaRun output(const std::vector<json>& lines, std::optional<Error> err = std::nullopt) {
  IpaRun run;
  for (const auto& l : lines) run.result.lines.push_back(IpaLine{l});
  run.err = std::move(err);
  return run;
}

class CommandsTest : public FakeToolFixture {};

TEST_F(CommandsTest, SignInWithAndWithoutATwoFactorCode) {
  scenario({{"accounts",
             {{"ann@example.com", {{"password", "pw-1"}, {"name", "Ann Lee"}}},
              {"bob@example.com", {{"password", "pw-2"}, {"name", "Bob Roe"}, {"code", "123456"}}}}}});
  Session s = session();
  auto wrong = s.login(Cancel(), "ann@example.com", "nope", "");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is(errors::badPassword));

  auto needCode = s.login(Cancel(), "bob@example.com", "pw-2", "");
  ASSERT_FALSE(needCode);
  EXPECT_TRUE(needCode.error().is(errors::needCode));

  // With a code, "incorrect" is about the code and the tool's own text is kept.
  auto wrongCode = s.login(Cancel(), "bob@example.com", "pw-2", "000000");
  ASSERT_FALSE(wrongCode);
  EXPECT_FALSE(wrongCode.error().is(errors::badPassword));
  EXPECT_EQ(wrongCode.error().text(), "Your Apple ID or password was entered incorrectly.");

  auto bob = s.login(Cancel(), "bob@example.com", "pw-2", "123456");
  ASSERT_TRUE(bob) << bob.error().text();
  EXPECT_EQ(bob->Email, "bob@example.com");
  EXPECT_EQ(bob->Name, "Bob Roe");
  std::vector<std::string> args = runs().back()["args"];
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 8),
            (std::vector<std::string>{"auth", "login", "--email", "bob@example.com", "--password", "pw-2",
                                      "--auth-code", "123456"}));

  auto info = s.info(Cancel());
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->Email, "bob@example.com");
  // The password reaches ipatool only on its command line.
  EXPECT_EQ(log().find("pw-2"), std::string::npos);

  auto otherProfile = session("p2").info(Cancel());
  ASSERT_FALSE(otherProfile);
  EXPECT_NE(otherProfile.error().text().find("could not be found in the keyring"), std::string::npos);
}

TEST_F(CommandsTest, SignInThatReportsNoEmailIsNotAccepted) {
  scenario({{"emptyEmail", true}});
  auto r = session().login(Cancel(), "ann@example.com", "pw-1", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Apple не подтвердил вход");
}

TEST_F(CommandsTest, PurchasePagesAndDownloads) {
  json apps = json::array();
  for (int i = 1; i <= 5; ++i)
    apps.push_back({{"id", 1000 + i}, {"bundleID", "com.example.app" + std::to_string(i)}, {"name", "App " + std::to_string(i)},
                    {"version", "1." + std::to_string(i)}, {"purchaseDate", "2020-01-0" + std::to_string(i) + "T00:00:00Z"}});
  scenario({{"apps", apps}, {"owned", {1003}}, {"downloadSize", 4096}});
  Session s = session();
  ASSERT_TRUE(s.login(Cancel(), "ann@example.com", "pw-1", ""));

  auto page = s.purchases(Cancel(), 2, 2);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->total, 5);
  ASSERT_EQ(page->apps.size(), 2u);
  EXPECT_EQ(page->apps[0].ID, 1003);
  EXPECT_EQ(page->apps[0].BundleID, "com.example.app3");
  EXPECT_EQ(page->apps[0].Name, "App 3");
  EXPECT_EQ(page->apps[0].Version, "1.3");
  EXPECT_EQ(page->apps[0].Date, "2020-01-03T00:00:00Z");
  std::vector<std::string> args = runs().back()["args"];
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 5),
            (std::vector<std::string>{"list-purchases", "-p", "2", "-l", "2"}));

  fs::path out = tmp.path() / "incoming" / "App_1003.ipa";
  fs::create_directories(out.parent_path());
  auto path = s.download(Cancel(), 1003, out.string());
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, out.string());
  EXPECT_EQ(fs::file_size(out), 4096u);

  auto notOwned = s.download(Cancel(), 1004, (tmp.path() / "x.ipa").string());
  ASSERT_FALSE(notOwned);
  EXPECT_EQ(notOwned.error().text(), "license is required");
}

TEST_F(CommandsTest, ADownloadStagesItsPiecesAndEndsWhenCancelled) {
  scenario({{"owned", {7}}, {"downloadSize", 10000}, {"downloadMillis", 1000}, {"partsDir", true}});
  Session s = session();
  ASSERT_TRUE(s.login(Cancel(), "ann@example.com", "pw-1", ""));
  fs::path out = tmp.path() / "a.ipa";
  // Watched for as long as the download runs, however late ipatool gets going.
  std::atomic<bool> sawParts = false;
  std::atomic<bool> finished = false;
  std::thread watch([&] {
    while (!sawParts && !finished) {
      sawParts = fs::exists(out.string() + ".tmp.ipatool-parts");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const bool downloaded = static_cast<bool>(s.download(Cancel(), 7, out.string()));
  finished = true;
  watch.join();
  ASSERT_TRUE(downloaded);
  EXPECT_TRUE(sawParts);
  EXPECT_EQ(fs::file_size(out), 10000u);
  EXPECT_FALSE(fs::exists(out.string() + ".tmp.ipatool-parts"));

  // Ten minutes: only the cancellation can end this download within the bound below.
  scenario({{"owned", {7}}, {"downloadMillis", 600000}});
  Cancel cancel;
  fs::path slow = tmp.path() / "b.ipa";
  std::thread stopper([&] {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !fs::exists(slow.string() + ".tmp") && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto r = s.download(cancel, 7, slow.string());
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errors::cancelled));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(120));
  EXPECT_FALSE(fs::exists(slow));
}

TEST(CommandOutput, ReadingTheLines) {
  // A two-factor prompt wins over a line that reports success.
  auto twoFactor = readLogin(output({{{"level", "info"}, {"message", "2FA code is required; run again"}},
                                     {{"success", true}, {"email", "a@x"}}}),
                             false);
  ASSERT_FALSE(twoFactor);
  EXPECT_TRUE(twoFactor.error().is(errors::needCode));
  auto rejected = readLogin(output({}, Error("something: PASSWORD_REJECTED")), false);
  EXPECT_TRUE(!rejected && rejected.error().is(errors::badPassword));
  auto stringSuccess = readLogin(output({{{"success", "true"}, {"email", "a@x"}}}), false);
  EXPECT_FALSE(stringSuccess);

  auto info = readInfo(output({{{"name", "A"}, {"email", "a@x"}}, {{"level", "error"}, {"error", "late failure"}}}));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Email, "a@x");
  auto none = readInfo(output({{{"level", "info"}}}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "not logged in");

  auto noApps = readPurchases(output({{{"success", true}}}));
  ASSERT_TRUE(noApps);
  EXPECT_TRUE(noApps->apps.empty());
  EXPECT_EQ(noApps->total, 0);
  auto odd = readPurchases(output({{{"apps", json::array({"text", {{"id", 1.5}, {"name", 7}, {"bundleID", "b"}}})},
                                    {"totalCount", "12"}},
                                   {{"apps", json::array({{{"id", 9}}})}, {"totalCount", 3}}}));
  ASSERT_TRUE(odd);
  ASSERT_EQ(odd->apps.size(), 2u);  // the first line with "apps" is the one read
  EXPECT_EQ(odd->apps[0].ID, 0);
  EXPECT_EQ(odd->apps[1].ID, 0);
  EXPECT_EQ(odd->apps[1].Name, "");
  EXPECT_EQ(odd->apps[1].BundleID, "b");
  EXPECT_EQ(odd->total, 0);
  auto fractional = readPurchases(output({{{"apps", json::array()}, {"totalCount", 41.9}}}));
  EXPECT_EQ(fractional->total, 41);

  EXPECT_EQ(readDownload(output({{{"success", true}}}), "/lib/x.ipa").value_or(""), "/lib/x.ipa");
  EXPECT_EQ(readDownload(output({{{"output", ""}}, {{"output", "/real.ipa"}}}), "/x").value_or(""), "/real.ipa");
}

}  // namespace
}  // namespace kelvane::ipatool
