/*
 * Drives Session against the fake ipatool through FakeToolFixture: each test writes a scenario,
 * calls Session methods such as login, info, purchases, listVersions and download, then checks the
 * result, the argument lists the fake recorded through runs(), and the files left on disk.
 * ReadingTheLines instead feeds the readLogin, readInfo, readPurchases, readVersions,
 * readVersionMeta and readDownload readers with runs built in memory, so no child starts.
 * scenario() restarts the fake's counters but leaves the run record alone, so tests that count
 * runs remove recordFile themselves. Most store commands are preceded by a login on the same
 * profile.
 */
#include <atomic>
#include <functional>
#include <thread>

#include "fake_tool_fixture.h"

namespace kelvane::ipatool {

namespace fs = std::filesystem;
namespace {

using nlohmann::json;

// Builds a finished run from JSON lines alone, each wrapped as an IpaLine, with an optional error;
// nothing is launched.
IpaRun output(const std::vector<json>& lines, std::optional<Error> err = std::nullopt) {
  IpaRun run;
  for (const auto& l : lines) run.result.lines.push_back(IpaLine{l});
  run.err = std::move(err);
  return run;
}

class CommandsTest : public FakeToolFixture {};

// Ann has no code on her account, so her sign-in settles in one step; Bob's has "code", so his
// needs 123456 to succeed.
TEST_F(CommandsTest, SignInWithAndWithoutATwoFactorCode) {
  scenario({{"accounts",
             {{"ann@example.com", {{"password", "pw-1"}, {"name", "Ann Lee"}}},
              {"bob@example.com", {{"password", "pw-2"}, {"name", "Bob Roe"}, {"code", "123456"}}}}}});
  Session s = session();
  auto wrong = s.login(Cancel(), "ann@example.com", "nope", "");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is(errors::badPassword));

  // The right password without a code must come back as needCode, not as a failure of the
  // password.
  auto needCode = s.login(Cancel(), "bob@example.com", "pw-2", "");
  ASSERT_FALSE(needCode);
  EXPECT_TRUE(needCode.error().is(errors::needCode));

  // With a code, "incorrect" is about the code and the tool's own text is kept.
  auto wrongCode = s.login(Cancel(), "bob@example.com", "pw-2", "000000");
  ASSERT_FALSE(wrongCode);
  EXPECT_FALSE(wrongCode.error().is(errors::badPassword));
  EXPECT_EQ(wrongCode.error().text(), "Your Apple ID or password was entered incorrectly.");

  // All four logins share one Session, so the earlier failures do not stop a later correct
  // sign-in.
  auto bob = s.login(Cancel(), "bob@example.com", "pw-2", "123456");
  ASSERT_TRUE(bob) << bob.error().text();
  EXPECT_EQ(bob->Email, "bob@example.com");
  EXPECT_EQ(bob->Name, "Bob Roe");
  // Only the first eight arguments are compared, so anything the Session appends after the code
  // does not break this check.
  std::vector<std::string> args = runs().back()["args"];
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 8),
            (std::vector<std::string>{"auth", "login", "--email", "bob@example.com", "--password", "pw-2",
                                      "--auth-code", "123456"}));

  // info runs after the sign-in and reads the account stored for profile p1.
  auto info = s.info(Cancel());
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->Email, "bob@example.com");
  // The password reaches ipatool only on its command line.
  EXPECT_EQ(log().find("pw-2"), std::string::npos);

  // Profile p2 has its own home and never signed in, so the fake answers with its keyring text,
  // which the error keeps.
  auto otherProfile = session("p2").info(Cancel());
  ASSERT_FALSE(otherProfile);
  EXPECT_NE(otherProfile.error().text().find("could not be found in the keyring"), std::string::npos);
}

// With emptyEmail the fake's sign-in reports no email; the Session refuses it with its own
// localised message, which is compared exactly.
TEST_F(CommandsTest, SignInThatReportsNoEmailIsNotAccepted) {
  scenario({{"emptyEmail", true}});
  auto r = session().login(Cancel(), "ann@example.com", "pw-1", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Apple не подтвердил вход");
}

TEST_F(CommandsTest, PurchasePagesAndDownloads) {
  // Five apps with IDs 1001 to 1005 and dates 2020-01-01 to 2020-01-05; page 2 with 2 per page
  // holds the third and fourth, so the first entry is 1003.
  json apps = json::array();
  for (int i = 1; i <= 5; ++i)
    apps.push_back({{"id", 1000 + i},
                    {"bundleID", "com.example.app" + std::to_string(i)},
                    {"name", "App " + std::to_string(i)},
                    {"version", "1." + std::to_string(i)},
                    {"purchaseDate", "2020-01-0" + std::to_string(i) + "T00:00:00Z"}});
  // Only 1003 is owned, and the fake writes a 4096-byte file for it, which the size check below
  // relies on.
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
  // The page and the page size reach ipatool as "-p 2 -l 2".
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 5),
            (std::vector<std::string>{"list-purchases", "-p", "2", "-l", "2"}));

  fs::path out = tmp.path() / "incoming" / "App_1003.ipa";
  fs::create_directories(out.parent_path());
  auto path = s.download(Cancel(), 1003, out.string());
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(*path, out.string());
  EXPECT_EQ(fs::file_size(out), 4096u);

  // 1004 is listed but not owned; the tool's text "license is required" comes through unchanged.
  auto notOwned = s.download(Cancel(), 1004, (tmp.path() / "x.ipa").string());
  ASSERT_FALSE(notOwned);
  EXPECT_EQ(notOwned.error().text(), "license is required");
}

// partsDir makes the fake stage its pieces in "<out>.tmp.ipatool-parts" while downloadMillis keeps
// it busy for about a second, long enough for the watcher to see them.
TEST_F(CommandsTest, ADownloadStagesItsPiecesAndEndsWhenCancelled) {
  scenario({{"owned", {7}}, {"downloadSize", 10000}, {"downloadMillis", 1000}, {"partsDir", true}});
  Session s = session();
  ASSERT_TRUE(s.login(Cancel(), "ann@example.com", "pw-1", ""));
  fs::path out = tmp.path() / "a.ipa";
  // Watched for as long as the download runs, however late ipatool gets going.
  std::atomic<bool> sawParts = false;
  std::atomic<bool> finished = false;
  // Polls every 5 ms until the folder appears or the download has returned; finished guarantees
  // the loop ends even when the folder is never seen.
  std::thread watch([&] {
    while (!sawParts && !finished) {
      sawParts = fs::exists(out.string() + ".tmp.ipatool-parts");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // The result is stored before anything is asserted, so an ASSERT cannot leave the test while the
  // watcher thread is still joinable.
  const bool downloaded = static_cast<bool>(s.download(Cancel(), 7, out.string()));
  finished = true;
  watch.join();
  ASSERT_TRUE(downloaded);
  EXPECT_TRUE(sawParts);
  EXPECT_EQ(fs::file_size(out), 10000u);
  // After a successful download the staging folder must be gone.
  EXPECT_FALSE(fs::exists(out.string() + ".tmp.ipatool-parts"));

  // Ten minutes: only the cancellation can end this download within the bound below.
  scenario({{"owned", {7}}, {"downloadMillis", 600000}});
  // The stopper waits up to 60 s for "<slow>.tmp" to appear, so the cancellation lands while the
  // file is arriving, and it cancels anyway once that time has passed.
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
  // 120 s is far below the fake's ten minutes, so passing shows the cancellation ended the child.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(120));
  // A cancelled download leaves no file at the asked-for path.
  EXPECT_FALSE(fs::exists(slow));
}

TEST(CommandOutput, ReadingTheLines) {
  // What a run came to is the classifier's; these read the answer of a run that succeeded.
  auto signedIn =
      readLogin(output({{{"level", "info"}, {"message", "working"}}, {{"success", true}, {"email", "a@x"}}}));
  ASSERT_TRUE(signedIn);
  EXPECT_EQ(signedIn->Email, "a@x");
  // A success given as the string "true" is not taken for the boolean, so the sign-in is not read
  // as done.
  auto stringSuccess = readLogin(output({{{"success", "true"}, {"email", "a@x"}}}));
  EXPECT_FALSE(stringSuccess);

  // The account comes from the line carrying name and email; the error line after it does not undo
  // that.
  auto info = readInfo(output({{{"name", "A"}, {"email", "a@x"}}, {{"level", "error"}, {"error", "late failure"}}}));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Email, "a@x");
  // A run with no account fields reads as a session that is gone.
  auto none = readInfo(output({{{"level", "info"}}}));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(errors::sessionGone));

  auto noApps = readPurchases(output({{{"count", 0}, {"totalCount", 0}, {"page", 1}, {"apps", json::array()}}}));
  ASSERT_TRUE(noApps);
  EXPECT_TRUE(noApps->apps.empty());
  EXPECT_EQ(noApps->total, 0);
  // The first line with "apps" is read and the second ignored; the "text" entry is not a record
  // and is dropped, id 1.5 becomes 0, name 7 becomes "", and the string "12" for totalCount
  // becomes 0.
  auto odd = readPurchases(
      output({{{"apps", json::array({"text", {{"id", 1.5}, {"name", 7}, {"bundleID", "b"}}})}, {"totalCount", "12"}},
              {{"apps", json::array({{{"id", 9}}})}, {"totalCount", 3}}}));
  ASSERT_TRUE(odd);
  ASSERT_EQ(odd->apps.size(), 1u);  // the first line with "apps" is the one read; records only
  EXPECT_EQ(odd->apps[0].ID, 0);
  EXPECT_EQ(odd->apps[0].Name, "");
  EXPECT_EQ(odd->apps[0].BundleID, "b");
  EXPECT_EQ(odd->total, 0);
  // A fractional count is cut down toward zero: 41.9 gives 41.
  auto fractional = readPurchases(output({{{"apps", json::array()}, {"totalCount", 41.9}}}));
  EXPECT_EQ(fractional->total, 41);

  // Strings and whole numbers are kept as text; the empty string and 3.5 are dropped, leaving
  // {"1", "2", "4"}.
  auto versions = readVersions(output({{{"externalVersionIdentifiers", json::array({"1", 2, "", 3.5, "4"})}}}));
  ASSERT_TRUE(versions);
  EXPECT_EQ(*versions, (std::vector<std::string>{"1", "2", "4"}));
  // A line without the version list makes the read fail rather than give an empty list.
  EXPECT_FALSE(readVersions(output({{{"success", true}}})));

  // get-version-metadata: zerolog's RFC 3339 time becomes the day; another shape is left out.
  auto meta = readVersionMeta(output({{{"externalVersionID", "88"},
                                       {"displayVersion", "11.2"},
                                       {"releaseDate", "2016-07-14T07:00:00Z"},
                                       {"success", true}}}),
                              "88");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->ID, "88");
  EXPECT_EQ(meta->Version, "11.2");
  EXPECT_EQ(meta->Date, "2016-07-14");
  // "14 July" is not an RFC 3339 time, so the metadata is still read but its date is left empty.
  EXPECT_EQ(readVersionMeta(output({{{"displayVersion", "3"}, {"releaseDate", "14 July"}}}), "9")->Date, "");
  // A line with neither a version nor a date is no answer.
  EXPECT_FALSE(readVersionMeta(output({{{"success", true}}}), "9"));

  // With no "output" field the path asked for is returned.
  EXPECT_EQ(readDownload(output({{{"success", true}}}), "/lib/x.ipa").value_or(""), "/lib/x.ipa");
  // The empty "output" does not count, and "/lib//x.ipa" names the same file as "/lib/x.ipa", so
  // the asked-for spelling comes back.
  EXPECT_EQ(readDownload(output({{{"output", ""}}, {{"output", "/lib//x.ipa"}}}), "/lib/x.ipa").value_or(""),
            "/lib/x.ipa");
  // An output path other than the one asked for fails as toolFailed.
  auto elsewhere = readDownload(output({{{"output", "/home/u/mine.ipa"}}}), "/lib/x.ipa");
  ASSERT_FALSE(elsewhere);
  EXPECT_TRUE(elsewhere.error().is(errors::toolFailed));
}

TEST_F(CommandsTest, AnAppTheStoreNoLongerListsIsFetchedByItsNewestVersion) {
  // 2.6.0 prints the short text, later builds put the storefront before it; both come to the
  // same retry. Apple lists the versions oldest first.
  for (const char* release : {"2.6.0", "2.6.1"}) {
    // 42 is owned but marked removed; its versions are listed oldest first, so the newest is 702,
    // the last one.
    scenario({{"version", release}, {"owned", {42}}, {"removed", {42}}, {"versions", {{"42", {"700", "701", "702"}}}}});
    Session s = session();
    ASSERT_TRUE(s.login(Cancel(), "ann@example.com", "pw-1", ""));
    fs::path out = tmp.path() / (std::string(release) + ".ipa");
    auto path = s.download(Cancel(), 42, out.string());
    ASSERT_TRUE(path) << release << ": " << path.error().text();
    EXPECT_TRUE(fs::exists(out));
    auto all = runs();
    ASSERT_EQ(all.size(), 4u) << release;  // sign-in, download, list-versions, download by version
    std::vector<std::string> last = all.back()["args"];
    EXPECT_EQ(std::vector<std::string>(last.begin(), last.begin() + 7),
              (std::vector<std::string>{"download", "-i", "42", "-o", out.string(), "--external-version-id", "702"}));
    EXPECT_EQ(all[2]["args"][0], "list-versions");
    // scenario() restarts the fake's counters but not the run record, so the record is removed
    // here so the next release counts from zero.
    fs::remove(recordFile);
  }

  // When the version's download fails too, the message names the ipatool that cannot do it.
  scenario({{"owned", {42}}, {"removed", {42}}, {"fail", {{"list-versions", "failed to get versions"}}}});
  // A fresh Session on p1 with no login of its own; in this scenario list-versions fails, so the
  // version fallback cannot run.
  Session s = session();
  auto failed = s.download(Cancel(), 42, (tmp.path() / "x.ipa").string());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(errors::removedApp));
  // The error carries a ToolVersion with the release that was running; no "version" key was set,
  // and the fake reported 2.6.0.
  const auto* v = failed.error().find<ToolVersion>();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->version, "2.6.0");
  // Releases before 2.6 fetch such apps as they are.
  fs::remove(recordFile);
  // Under 2.5.0 the removed app is downloaded in one run, with no version lookup after it.
  scenario({{"version", "2.5.0"}, {"owned", {42}}, {"removed", {42}}});
  EXPECT_TRUE(s.download(Cancel(), 42, (tmp.path() / "y.ipa").string()));
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(CommandsTest, ASessionThatWantsACodeRunsNothingMoreUntilTheNextSignIn) {
  scenario({{"owned", {5}}});
  Session s = session();
  ASSERT_TRUE(s.login(Cancel(), "ann@example.com", "pw-1", ""));
  // After a good sign-in, list-versions now answers "auth code is required"; the record is removed
  // so only the run after this point is counted.
  scenario({{"owned", {5}}, {"fail", {{"list-versions", "auth code is required"}}}});
  fs::remove(recordFile);
  auto checked = s.listVersions(Cancel(), 5);
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().is(errors::sessionGone));
  // The failure leaves kSignInExpiredFile in the profile's home, which blocks later commands.
  EXPECT_TRUE(fs::exists(s.home / kSignInExpiredFile));
  EXPECT_EQ(runs().size(), 1u);

  // Nothing more reaches ipatool for this profile: not the next check, not a download, not
  // the account's refresh, and not after a restart (the mark is a file).
  auto again = session().listVersions(Cancel(), 5);
  auto info = session().info(Cancel());
  auto dl = session().download(Cancel(), 5, (tmp.path() / "z.ipa").string());
  for (const auto* r : {&again.error(), &info.error(), &dl.error()}) EXPECT_TRUE(r->is(errors::sessionGone));
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_TRUE(session("p2").listVersions(Cancel(), 5).error().is(errors::sessionGone));  // another profile runs
  EXPECT_EQ(runs().size(), 2u);

  // Signing in again lifts it.
  scenario({{"owned", {5}}});
  ASSERT_TRUE(s.login(Cancel(), "ann@example.com", "pw-1", ""));
  EXPECT_FALSE(fs::exists(s.home / kSignInExpiredFile));
  EXPECT_TRUE(s.listVersions(Cancel(), 5));
}

TEST_F(CommandsTest, ApplesPassingFailuresAreRetriedByKind) {
  struct Case {
    const char* what;
    json scenario;
    std::function<std::optional<Error>(Session&)> op;
    std::size_t runs;
    const ErrorKind* fails;  // nullptr: succeeds in the end
  };
  // Turns any result into an optional error so each case compares one shape.
  auto errorOf = [](const auto& r) { return r ? std::nullopt : std::optional<Error>(r.error()); };
  auto login = [&](Session& s) { return errorOf(s.login(Cancel(), "ann@example.com", "pw-1", "")); };
  auto download = [&, this](Session& s) { return errorOf(s.download(Cancel(), 9, (tmp.path() / "r.ipa").string())); };
  // The fixture gives three retry delays, so a kind that is retried runs at most four times: three
  // failures and then a success make 4 runs; a 2.5 file failure is retried once, making 2; the
  // Windows network text and the crash run once.
  const Case cases[] = {
      {"an empty sign-in answer (2.4) is tried up to four times",
       {{"version", "2.4.0"},
        {"fail", {{"auth login", {{"error", "unexpected response from Apple (HTTP 204)"}, {"times", 3}}}}}},
       login,
       4,
       nullptr},
      {"and then it is a network failure",
       {{"version", "2.4.0"}, {"fail", {{"auth login", "apple returned no usable authentication response"}}}},
       login,
       4,
       &errors::appleUnanswered},
      {"a file Apple did not hand out (2.5) is tried once more",
       {{"version", "2.5.0"},
        {"owned", {9}},
        {"fail",
         {{"download",
           {{"error",
             "failed to send redownload request: unexpected response from Apple (HTTP 500): "
             "empty or non-plist body"},
            {"times", 1}}}}}},
       download,
       2,
       nullptr},
      {"and only once",
       {{"version", "2.5.0"}, {"owned", {9}}, {"fail", {{"download", "invalid response"}}}},
       download,
       2,
       &errors::fileUnavailable},
      {"a Windows network failure is not retried here",
       {{"owned", {9}},
        {"fail",
         {{"download",
           "read tcp: wsarecv: An existing connection was forcibly closed by the "
           "remote host."}}}},
       download,
       1,
       &errors::network},
      {"a child killed by a signal", {{"owned", {9}}, {"crash", "download"}}, download, 1, &errors::toolFailed},
  };
  // Cases with owned apps sign in first under the default scenario; the record is removed
  // afterwards, so only the case's own runs are counted.
  for (const auto& c : cases) {
    Session s = session();
    if (c.scenario.value("owned", json::array()).size()) {
      scenario({});
      ASSERT_TRUE(s.login(Cancel(), "ann@example.com", "pw-1", ""));
    }
    fs::remove(recordFile);
    scenario(c.scenario);
    std::optional<Error> err = c.op(s);
    EXPECT_EQ(runs().size(), c.runs) << c.what;
    if (!c.fails) {
      EXPECT_FALSE(err) << c.what << ": " << err->text();
    } else {
      ASSERT_TRUE(err) << c.what;
      EXPECT_TRUE(err->is(*c.fails)) << c.what << ": " << err->text();
    }
  }
}

TEST_F(CommandsTest, PurchaseListsOfEachRelease) {
  // The osx-only app is dropped; "iPad" in another case and a record with no platforms are both
  // kept, giving {1, 3, 4}.
  json apps = {{{"id", 1}, {"bundleID", "a"}, {"name", "Phone app"}, {"platforms", {"iphone", "ipad"}}},
               {{"id", 2}, {"bundleID", "b"}, {"name", "Mac app"}, {"platforms", {"osx"}}},
               {{"id", 3}, {"bundleID", "c"}, {"name", "iPad app"}, {"platforms", {"iPad"}}},
               {{"id", 4}, {"bundleID", "d"}, {"name", "Old record"}}};
  scenario({{"apps", apps}});
  Session s = session();
  ASSERT_TRUE(s.login(Cancel(), "ann@example.com", "pw-1", ""));
  auto page = s.purchases(Cancel(), 1, 10);
  ASSERT_TRUE(page) << page.error().text();
  std::vector<std::int64_t> ids;
  for (const auto& a : page->apps) ids.push_back(a.ID);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 3, 4}));  // Mac-only apps cannot go onto an iPhone

  // Before 2.4 there is no listing: the message names the release in use.
  scenario({{"version", "2.3.1"}, {"apps", apps}});
  // Under 2.3.1 purchases fails as toolTooOld, and the error carries the release, "2.3.1".
  auto old = s.purchases(Cancel(), 1, 10);
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().is(errors::toolTooOld)) << old.error().text();
  ASSERT_TRUE(old.error().find<ToolVersion>());
  EXPECT_EQ(old.error().find<ToolVersion>()->version, "2.3.1");

  // A listing that exits 0 without its answer is no empty account.
  EXPECT_FALSE(readPurchases(output({{{"level", "info"}, {"message", "done"}}})));
}

// The fake reports a file in Documents as its output; the download must fail as toolFailed and
// leave that file as it was.
TEST_F(CommandsTest, ADownloadMustBeTheFileAskedFor) {
  fs::path mine = tmp.path() / "Documents" / "mine.ipa";
  fs::create_directories(mine.parent_path());
  std::ofstream(mine) << "the user's own file";
  scenario({{"owned", {8}}, {"output", mine.string()}});
  Session s = session();
  ASSERT_TRUE(s.login(Cancel(), "ann@example.com", "pw-1", ""));
  fs::path out = tmp.path() / "incoming" / "a.ipa";
  fs::create_directories(out.parent_path());
  auto r = s.download(Cancel(), 8, out.string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errors::toolFailed));
  EXPECT_EQ(readAll(mine), "the user's own file");

  // The same path in another spelling is the same file.
  scenario({{"owned", {8}}, {"output", (out.parent_path() / "." / "a.ipa").string()}});
  // "incoming/./a.ipa" is the same file as "incoming/a.ipa", so the download is accepted and
  // returns the asked-for spelling.
  auto same = s.download(Cancel(), 8, out.string());
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_EQ(*same, out.string());
}

}  // namespace
}  // namespace kelvane::ipatool
