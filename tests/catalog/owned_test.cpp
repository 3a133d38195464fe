/*
 * Tests the ownership side of the catalog: which app nextToCheck picks from stored answers and
 * when old answers become due again, the text form of the answers, and a Catalog driven by the
 * accounts fixture's fake sign-in and fake ipatool. The Ownership fixture builds the Catalog on
 * the fixture's app and accounts, and makes account activation wake it. Tests either take one step
 * at a time with checkNextCatalog, or run catalogLoop on a thread and poll. They read the active
 * account's answers under app.mu and the snapshot under StateLock.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "accounts/accounts_fixture.h"
#include "catalog/catalog.h"
#include "device/phone_apps.h"
#include "service/service.h"

namespace kelvane::catalog {
namespace {

namespace fs = std::filesystem;
using ipatool::readAll;

// A fixed clock for the pure nextToCheck tests, so each age below is an exact count of seconds
// back from it; kDay is 86400.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kDay = 24 * 3600;

// Traced: app 1 is owned, and owned answers are never due. App 2 is not owned and 8 days old, past
// the 7-day limit. App 3 is unknown and 7 hours old, past the 6-hour limit. App 4 has no answer.
// The expected order 2, 4, 3 puts the unknown one last.
TEST(NextToCheck, NeverAnsweredAndStaleNotOwnedFirstThenStaleUnknown) {
  const std::vector<CatalogApp> list{
      {.ID = 1, .Name = "A"}, {.ID = 2, .Name = "B"}, {.ID = 3, .Name = "C"}, {.ID = 4, .Name = "D"}};
  Answers answers{
      {1, {true, kNow - 100 * kDay, false}}, {2, {false, kNow - 8 * kDay, false}}, {3, {false, kNow - 7 * 3600, true}}};
  std::vector<std::int64_t> order;
  for (int i = 0; i < 5; ++i) {
    auto next = nextToCheck(list, answers, kNow);
    if (!next) break;
    order.push_back(next->ID);
    // Marking each pick as a fresh not-owned answer takes it out of the running, so the next call
    // moves on. After three picks nothing is due, and the loop ends before its cap of five.
    answers[next->ID] = {false, kNow, false};
  }
  EXPECT_EQ(order, (std::vector<std::int64_t>{2, 4, 3}));
}

TEST(NextToCheck, BoundariesAreStrict) {
  const std::vector<CatalogApp> list{{.ID = 1, .Name = "A"}};
  struct Case {
    CatalogEntry entry;
    bool due;
  };
  // Each pair sits on either side of a limit. Exactly 7 days old is not due, but one second more
  // is. For unknown answers the limit is 6 hours. An owned answer is never due, even at time 0,
  // and a check time in the future is not due.
  for (const Case& c : {Case{{false, kNow - 7 * kDay, false}, false}, Case{{false, kNow - 7 * kDay - 1, false}, true},
                        Case{{false, kNow - 6 * 3600, true}, false}, Case{{false, kNow - 6 * 3600 - 1, true}, true},
                        Case{{true, 0, false}, false}, Case{{false, kNow + kDay, false}, false}}) {
    // The streamed fields name the failing case.
    EXPECT_EQ(nextToCheck(list, {{1, c.entry}}, kNow).has_value(), c.due) << c.entry.Checked << " " << c.entry.Unknown;
  }
  // An empty list gives no app.
  EXPECT_FALSE(nextToCheck({}, {}, kNow));
}

TEST(Answers, EncodedInTextOrderAndDecodedStrictly) {
  Answers a{{9, {true, 5, false}}, {10, {false, 6, true}}, {100, {false, 7, false}}};
  // Keys are ordered as text, so "10" comes before "100" and both come before "9". The "unknown"
  // field appears only where it is true.
  EXPECT_EQ(
      encodeAnswers(a),
      R"({"10":{"checked":6,"owned":false,"unknown":true},"100":{"checked":7,"owned":false},"9":{"checked":5,"owned":true}})");
  EXPECT_EQ(decodeAnswers(encodeAnswers(a)), a);
  // Any flaw gives an empty map, not a partial one: no text, an array, a key that is no number, an
  // owned flag that is no boolean, a negative ID, or an entry that is no object.
  for (const char* bad : {"", "[]", "{\"x\":{}}", "{\"1\":{\"owned\":1}}", "{\"-1\":{}}", "{\"1\":5}"})
    EXPECT_TRUE(decodeAnswers(bad).empty()) << bad;
}

class Ownership : public accounts::AccountsFixture {
 protected:
  void SetUp() override {
    AccountsFixture::SetUp();
    // The catalog gets the fixture's app and accounts, and a service client built from an empty
    // config.
    catalog = std::make_unique<Catalog>(app, none, accounts.get());
    // Activation wakes the catalog, so a sign-in ends the loop's wait; the loop tests below rely
    // on this.
    accounts->onActivated = [this] { catalog->wakeCatalogLocked(); };
  }
  // The catalog was given a pointer to the accounts, so it is destroyed before the fixture tears
  // them down.
  void TearDown() override {
    catalog.reset();
    AccountsFixture::TearDown();
  }
  void signIn(nlohmann::json s = {}) {
    scenario(std::move(s));
    // login returns an empty string on success.
    ASSERT_EQ(login("ann@example.com", "pw-1"), "");
  }
  // Copies the active account's answers under app.mu.
  Answers answers() {
    std::lock_guard lock(app.mu);
    return catalog->catalogEntriesLocked(accounts->activeIDLocked());
  }
  CatalogState state() {
    StateLock lock(app);
    return catalog->snapshotLocked();
  }
  using Owned = std::vector<std::pair<std::int64_t, bool>>;
  // Counts the fake ipatool runs whose arguments name list-versions, the command an ownership
  // check starts.
  int listVersionRuns() const {
    int n = 0;
    for (const auto& r : runs()) n += r["args"].dump().find("list-versions") != std::string::npos;
    return n;
  }

  service::ServiceClient none{service::ServiceConfig{{}, "", "", "1.6.25"}};
  std::unique_ptr<Catalog> catalog;
};

TEST_F(Ownership, AnswersAreStoredAndSurviveARestart) {
  signIn({{"owned", {564177498}}});
  ASSERT_TRUE(catalog->checkNextCatalog(Cancel()));  // 417281773: license is required
  ASSERT_TRUE(catalog->checkNextCatalog(Cancel()));  // 564177498: owned
  auto a = answers();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_FALSE(a[417281773].Owned);
  EXPECT_FALSE(a[417281773].Unknown);
  EXPECT_TRUE(a[564177498].Owned);
  // The check time is stamped from the real clock, so only nearness within 5 seconds is asked for.
  EXPECT_NEAR(static_cast<double>(a[564177498].Checked), static_cast<double>(unixNow()), 5);

  const auto file = catalog->catalogPath(active());
  // Only the owner may read and write the answers file.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(decodeAnswers(readAll(file)), a);

  auto st = state();
  // owned lists each answered app by ID with its answer. left is 20 listed apps minus 2 answered,
  // which is 18. phoneLeft is 0 because no phone checks were set.
  EXPECT_EQ(st.owned, (Owned{{417281773, false}, {564177498, true}}));
  EXPECT_EQ(st.left, 18);
  EXPECT_EQ(st.phoneLeft, 0);
  EXPECT_EQ(st.list.size(), 20u);

  // A new catalog object (a restart) reads the answers back.
  Catalog again(app, none, accounts.get());
  std::lock_guard lock(app.mu);
  EXPECT_EQ(again.catalogEntriesLocked(accounts->activeIDLocked()), a);
}

TEST_F(Ownership, StorefrontAndNetworkErrorsStoreNothingAndBackOff) {
  signIn({{"owned", {564177498}}});
  ASSERT_TRUE(catalog->checkNextCatalog(Cancel()));
  const auto file = catalog->catalogPath(active());
  const std::string before = readAll(file);
  // Every storefront call now fails, so no check can give an answer.
  scenario({{"storefrontFailures", 100}, {"owned", {564177498}}});
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(catalog->checkNextCatalog(Cancel()));
    // Backed off: the next call starts no ipatool until the back-off is cleared.
    const int runsBefore = listVersionRuns();
    EXPECT_FALSE(catalog->checkNextCatalog(Cancel()));
    EXPECT_EQ(listVersionRuns(), runsBefore);
    std::lock_guard lock(app.mu);
    // The wake-up clears the back-off, so the next round starts ipatool again and fails once more.
    catalog->wakeCatalogLocked();
  }
  // After ten failed rounds the file is byte for byte as it was, and the single answer is still in
  // place.
  EXPECT_EQ(readAll(file), before);
  EXPECT_EQ(answers().size(), 1u);
}

TEST_F(Ownership, OtherErrorsAreStoredAsUnknown) {
  signIn();
  // ipatool succeeds, but with a text that reports neither ownership nor a known error.
  scenario({{"errorLevelSuccess", "the store said something else"}});
  ASSERT_TRUE(catalog->checkNextCatalog(Cancel())) << log();
  auto a = answers();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_TRUE(a.begin()->second.Unknown);
  EXPECT_FALSE(a.begin()->second.Owned);
  // Unknown answers count as answered for "left" but give no mark.
  auto st = state();
  // 20 listed apps minus 1 unknown answer leaves 19.
  EXPECT_EQ(st.left, 19);
  EXPECT_TRUE(st.owned.empty());
}

TEST_F(Ownership, ACheckThatRunsOutOfTimeIsStoredAsUnknownAndTheNextAppFollows) {
  signIn();
  {
    // Only the hanging check gets the short limit; the next, ordinary one runs under the
    // ordinary limit, so a slow machine cannot turn it into a time-out as well.
    Catalog quick(app, none, accounts.get(), OwnershipTimings{.checkLimit = std::chrono::milliseconds(500)});
    scenario({{"hang", "list-versions"}});
    // list-versions never returns, so the 500 ms limit ends the check, and checkNextCatalog still
    // reports true.
    ASSERT_TRUE(quick.checkNextCatalog(Cancel())) << log();
  }
  // A catalog that reads the stored answers back passes over the unknown app to the next one.
  Catalog ordinary(app, none, accounts.get());
  scenario({{"owned", {564177498}}});
  ASSERT_TRUE(ordinary.checkNextCatalog(Cancel())) << log();
  std::lock_guard lock(app.mu);
  // A reference into the catalog's map, read only while the lock is held.
  const Answers& a = ordinary.catalogEntriesLocked(accounts->activeIDLocked());
  ASSERT_EQ(a.size(), 2u);
  // The unknown answer is seconds old, well under the 6-hour limit, so it was not due again and
  // the next app was checked.
  EXPECT_TRUE(a.at(417281773).Unknown);
  EXPECT_FALSE(a.at(564177498).Unknown);
  EXPECT_TRUE(a.at(564177498).Owned);
}

TEST_F(Ownership, NobodySignedInStartsNoIpatool) {
  // With no active account the check returns false without starting ipatool. left is 0 because
  // there is no account to answer for.
  EXPECT_FALSE(catalog->checkNextCatalog(Cancel()));
  EXPECT_EQ(listVersionRuns(), 0);
  auto st = state();
  EXPECT_TRUE(st.owned.empty());
  EXPECT_EQ(st.left, 0);
  EXPECT_EQ(st.phoneLeft, 0);
  EXPECT_EQ(st.list.size(), 20u);
}

TEST_F(Ownership, ReadyIconsAreServedLocallyWithOrWithoutAProfile) {
  {
    StateLock lock(app);
    // Marks one app's icon as ready; no sign-in is needed for icons.
    catalog->setIconsReadyLocked({564177498});
  }
  auto st = state();
  // A ready icon is served at /icons/<id>.png; the other entry keeps an empty icon.
  EXPECT_EQ(st.list[1].Icon, "/icons/564177498.png");
  EXPECT_EQ(st.list[0].Icon, "");
}

TEST_F(Ownership, AnUnreadableFileCountsAsEmptyAndIsOverwritten) {
  signIn();
  const auto file = catalog->catalogPath(active());
  // Damages the answers file in place. The check reads it as empty and writes a whole new map.
  std::ofstream(file) << "{garbage";
  ASSERT_TRUE(catalog->checkNextCatalog(Cancel()));
  EXPECT_EQ(decodeAnswers(readAll(file)).size(), 1u);
}

TEST_F(Ownership, PhoneChecksTakeSixtyUnansweredAndEveryAnsweredApp) {
  signIn();
  std::vector<device::PhoneApp> phone;
  // 100 plain phone apps with IDs 1001 to 1100, none answered yet.
  for (int i = 1; i <= 100; ++i) phone.push_back({.ID = 1000 + i, .Bundle = "b" + std::to_string(i), .Name = "n"});
  phone.push_back({.ID = 5000, .Bundle = "mine", .Name = "mine", .Mine = true});
  phone.push_back({.ID = 5001, .Bundle = "notmine", .Name = "x", .Mine = false});
  {
    std::lock_guard lock(app.mu);
    auto& a = catalog->catalogEntriesLocked(accounts->activeIDLocked());
    // 1090 gets an answer, so it is taken beyond the cap. 5000 is marked Mine and is left out even
    // though it is answered.
    a[1090] = {true, unixNow(), false};
    a[5000] = {true, unixNow(), false};
    catalog->setPhoneChecksLocked(phone);
  }
  std::vector<CatalogApp> extra;
  {
    std::lock_guard lock(app.mu);
    extra = catalog->phoneExtraLocked();
  }
  // 61 entries: the first 60 unanswered apps, 1001 to 1060, then the answered 1090. 5001 falls
  // beyond the cap of 60.
  ASSERT_EQ(extra.size(), 61u);
  EXPECT_EQ(extra[0], (CatalogApp{.ID = 1001, .Name = "n", .Bundle = "b1"}));
  EXPECT_EQ(extra[59].ID, 1060);
  EXPECT_EQ(extra[60].ID, 1090);
  for (const auto& e : extra) EXPECT_NE(e.ID, 5000);
  auto st = state();
  // phoneLeft counts the 60 unanswered apps. owned includes 1090 but not 5000, which was left out
  // as Mine.
  EXPECT_EQ(st.phoneLeft, 60);
  EXPECT_EQ(st.owned, (Owned{{1090, true}}));
}

// The loop with its waits made short, so that a second passes in a hundred turns: once a check
// finds that the store wants a code, the sign-in is gone and no check runs until the next
// sign-in, which wakes the loop for the apps still unanswered.
TEST_F(Ownership, ALostSignInHoldsTheChecksUntilTheNextSignIn) {
  using namespace std::chrono_literals;
  // At 10 ms a turn, the one-second wait below spans a hundred turns. The hour after a lost
  // sign-in means only a wake-up can restart the checks within the test.
  catalog = std::make_unique<Catalog>(app, none, accounts.get(),
                                      OwnershipTimings{.afterCheck = 10ms, .idle = 10ms, .afterLostSignIn = 1h});
  // Polls every 20 ms for up to 120 s and returns the final value of the condition.
  auto waitFor = [](const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + 120s; !done() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(20ms);
    return done();
  };
  Cancel stop;
  std::thread loop([&] { catalog->catalogLoop(stop); });
  // Every list-versions fails asking for a code, which ends the sign-in.
  signIn({{"fail", {{"list-versions", "auth code is required"}}}});
  EXPECT_TRUE(waitFor([&] { return listVersionRuns() > 0 && !account(); })) << log();
  const int runs = listVersionRuns();
  std::this_thread::sleep_for(1s);
  // No run started during that second, so the lost sign-in holds the loop.
  EXPECT_EQ(listVersionRuns(), runs);
  EXPECT_TRUE(answers().empty());

  // This sign-in's activation wakes the loop long before the hour is up.
  signIn();
  EXPECT_TRUE(waitFor([&] { return !answers().empty(); })) << log();
  EXPECT_GT(listVersionRuns(), runs);
  // The loop returns only when its token is cancelled; the join waits for that.
  stop.cancel();
  loop.join();
}

TEST_F(Ownership, AWakeUpEndsTheIdleWaitAtOnce) {
  // An idle wait far longer than the deadline below: only the wake-up can bring the check in
  // time, however slow the machine is.
  catalog = std::make_unique<Catalog>(app, none, accounts.get(), OwnershipTimings{.idle = std::chrono::hours(1)});
  Cancel stop;
  std::thread loop([&] { catalog->catalogLoop(stop); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the loop is idle: nobody signed in
  auto started = std::chrono::steady_clock::now();
  signIn();  // activation wakes it
  bool checked = false;
  // Polls every 50 ms for up to 120 s until an answer appears.
  while (!checked && std::chrono::steady_clock::now() - started < std::chrono::seconds(120)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    checked = !answers().empty();
  }
  stop.cancel();
  loop.join();
  EXPECT_TRUE(checked);
}

}  // namespace
}  // namespace kelvane::catalog
