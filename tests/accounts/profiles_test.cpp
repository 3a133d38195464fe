// The profile store: its file, loading with the old layout, switching, renaming, deleting,
// the account refresh and a lost session.
#include <atomic>
#include <future>
#include <thread>

#include "accounts_fixture.h"
#include "core/messages.h"

namespace kelvane::accounts {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Exercises the profile store of the accounts layer through AccountsFixture: new profile IDs, the
// exact text of profiles.json, loading (a fallback active profile, rejected files, the move of a
// lone ipatool-home into a profile), the account refresh, replacement by email, renaming,
// deleting, switching, refusals while a job, a sign-in or an ipatool run is busy, keychain key
// trouble, lost sessions and snapshots. Each test sets up state by writing profiles.json or
// signing in through the fixture, then calls loadProfiles so the list in memory matches the file.
// Checks read both memory (profiles, active, account) and the saved file (profilesFile), and tests
// that start background work call waitForTasks before checking its results.
constexpr const char* kA = "aaaaaaaaaaaa";
constexpr const char* kB = "bbbbbbbbbbbb";
constexpr const char* kC = "cccccccccccc";

// Builds a profiles.json body with kA, kB and kC in that order, where only kB has a label
// ("work"); the active id is whatever the caller passes, even one missing from the list.
json threeProfiles(const std::string& active) {
  return {{"active", active},
          {"list",
           {{{"id", kA}, {"name", "Ann Lee"}, {"email", "ann@example.com"}},
            {{"id", kB}, {"label", "work"}, {"name", "Bob Ray"}, {"email", "bob@example.com"}},
            {{"id", kC}, {"name", "Cy Doe"}, {"email", "cy@example.com"}}}}};
}

TEST(ProfileIDs, AreTwelveHexCharactersAndDiffer) {
  std::string a = newProfileID(), b = newProfileID();
  EXPECT_EQ(a.size(), 12u);
  // find_first_not_of returns npos only when every character is a lowercase hex digit, so an
  // uppercase letter would fail here.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(ProfileFile, KeysInOrderLabelOnlyWhenSetNoTrailingNewline) {
  // Profile fields run ID, Label, Name, Email; kA's empty label must produce no "label" key, while
  // kB's "work" sits between id and name, with two-space indentation and no newline after the
  // closing brace.
  std::string text = encodeProfiles(kA, {Profile{kA, "", "Ann", "a@x"}, Profile{kB, "work", "Bob", "b@x"}});
  EXPECT_EQ(text,
            "{\n  \"active\": \"aaaaaaaaaaaa\",\n  \"list\": [\n    {\n      \"id\": \"aaaaaaaaaaaa\",\n"
            "      \"name\": \"Ann\",\n      \"email\": \"a@x\"\n    },\n    {\n      \"id\": \"bbbbbbbbbbbb\",\n"
            "      \"label\": \"work\",\n      \"name\": \"Bob\",\n      \"email\": \"b@x\"\n    }\n  ]\n}");
}

TEST_F(AccountsFixture, ActiveNamingAMissingProfileFallsBackToTheFirst) {
  // "dddddddddddd" is not in the list, so loading picks kA, the first entry; account() stays empty
  // because no refresh has run yet.
  writeProfilesFile(threeProfiles("dddddddddddd"));
  accounts->loadProfiles();
  EXPECT_EQ(active(), kA);
  EXPECT_EQ(profiles().size(), 3u);
  EXPECT_FALSE(account());
}

TEST_F(AccountsFixture, UnreadableFileOrForeignIdsLoadAsNothingOfThem) {
  // Three rejected inputs: text that is not JSON, JSON of the wrong shape (an array), and ids made
  // of path segments; each must leave no profiles and an empty active id.
  for (std::string text : {"{not json", "[]", R"({"active":"../x","list":[{"id":"../../x","email":"e"}]})"}) {
    std::ofstream(data / "profiles.json") << text;
    accounts->loadProfiles();
    EXPECT_TRUE(profiles().empty()) << text;
    EXPECT_EQ(active(), "") << text;
  }
}

TEST_F(AccountsFixture, OldLayoutBecomesOneProfileThatARefreshWithoutAccountForgets) {
  // Only a bare ipatool-home/.ipatool folder exists and no profiles.json; loading turns it into
  // one profile with a new id and no email, moves the folder under profiles/<id> and writes the
  // file naming it active.
  fs::create_directories(data / "ipatool-home" / ".ipatool");
  accounts->loadProfiles();
  auto list = profiles();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(active(), list[0].ID);
  EXPECT_EQ(list[0].Email, "");
  EXPECT_FALSE(fs::exists(data / "ipatool-home"));
  EXPECT_TRUE(fs::is_directory(data / "profiles" / list[0].ID / ".ipatool"));
  EXPECT_EQ(profilesFile()["active"], list[0].ID);

  // Apple cannot be reached: nothing is known of the sign-in, so it stays.
  scenario({{"storefrontFailures", 100}});
  accounts->refreshAccount();
  EXPECT_EQ(profiles().size(), 1u);
  EXPECT_EQ(active(), list[0].ID);
  EXPECT_TRUE(fs::is_directory(data / "profiles" / list[0].ID / ".ipatool"));

  scenario({});
  accounts->refreshAccount();  // the fake finds no account in that home
  EXPECT_TRUE(profiles().empty());
  EXPECT_EQ(active(), "");
  EXPECT_FALSE(fs::exists(data / "profiles" / list[0].ID));
  EXPECT_EQ(profilesFile()["list"], json::array());
  // accountKnownLocked must be called with app.mu held; after this refresh the account state
  // counts as known (nobody signed in) even though the list is now empty.
  std::lock_guard lock(app.mu);
  EXPECT_TRUE(accounts->accountKnownLocked());
}

TEST_F(AccountsFixture, RefreshConfirmsTheAccountOrSignsOutButKeepsAConfirmedProfile) {
  ASSERT_EQ(login("ann@example.com", "pw-1"), "");
  std::string id = active();
  // Reloading forgets the confirmed account, so account() is empty until the refresh below
  // confirms it again.
  accounts->loadProfiles();  // as after a restart: not yet known
  EXPECT_FALSE(account());
  accounts->refreshAccount();
  ASSERT_TRUE(account());
  EXPECT_EQ(account()->Email, "ann@example.com");

  // Without the account file in its home the refresh finds nobody signed in; the profile and the
  // active id still stay because the profile was confirmed earlier.
  fs::remove(data / "profiles" / id / ".ipatool" / "account");
  accounts->refreshAccount();
  EXPECT_FALSE(account());
  EXPECT_EQ(active(), id);
  EXPECT_EQ(profiles().size(), 1u);
}

TEST_F(AccountsFixture, SameEmailUnderAnotherIdReplacesThatProfileAndKeepsItsLabel) {
  writeProfilesFile(threeProfiles(kA));
  accounts->loadProfiles();
  // kB's home is created only so that its removal can be checked below.
  fs::create_directories(data / "profiles" / kB);
  // The email differs from kB's only in letter case, yet it still matches; the new id takes the
  // last place (index 2) rather than kB's, keeps kB's "work" label, becomes active and takes over
  // from kB's folder.
  ASSERT_TRUE(accounts->rememberLogin("eeeeeeeeeeee", ipatool::Account{"Bob Ray", "BOB@example.com"}));
  auto list = profiles();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].ID, "eeeeeeeeeeee");
  EXPECT_EQ(list[2].Label, "work");
  EXPECT_EQ(list[2].Email, "BOB@example.com");
  EXPECT_EQ(active(), "eeeeeeeeeeee");
  EXPECT_FALSE(fs::exists(data / "profiles" / kB));
  EXPECT_EQ(profilesFile()["list"][2]["label"], "work");
}

TEST_F(AccountsFixture, RenameTrimsCutsAtFortyCodePointsAndBlankRemovesTheLabel) {
  writeProfilesFile(threeProfiles(kA));
  accounts->loadProfiles();
  std::string fifty;
  // "ж" takes two bytes in UTF-8, so fifty of them are 100 bytes; after trimming the spaces, the
  // cut at forty code points leaves 80 bytes and splits no character.
  for (int i = 0; i < 50; ++i) fifty += "ж";
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "ж";
  EXPECT_EQ(refusalText(accounts->renameProfile(kA, "  " + fifty + "  ")), "");
  EXPECT_EQ(profilesFile()["list"][0]["label"], forty);
  // A label of spaces alone trims to nothing, which removes the "label" key from the file instead
  // of saving an empty string.
  EXPECT_EQ(refusalText(accounts->renameProfile(kB, "   ")), "");
  EXPECT_FALSE(profilesFile()["list"][1].contains("label"));
  EXPECT_EQ(refusalText(accounts->renameProfile("ffffffffffff", "x")), "Профиль не найден");
}

TEST_F(AccountsFixture, DeletingTheActiveProfileActivatesTheFirstRemainingOne) {
  writeProfilesFile(threeProfiles(kB));
  accounts->loadProfiles();
  // The home exists so that the check after waitForTasks can see the deletion remove it.
  fs::create_directories(data / "profiles" / kB / ".ipatool");
  EXPECT_EQ(refusalText(accounts->deleteProfile(kB)), "");
  accounts->waitForTasks();
  EXPECT_FALSE(fs::exists(data / "profiles" / kB));
  EXPECT_EQ(active(), kA);
  EXPECT_EQ(profilesFile()["active"], kA);
  EXPECT_EQ(profilesFile()["list"].size(), 2u);

  // Deleting kC (not active) and then kA, the last one, leaves an empty active id and list, and
  // the file is still written with both keys.
  EXPECT_EQ(refusalText(accounts->deleteProfile(kC)), "");
  EXPECT_EQ(refusalText(accounts->deleteProfile(kA)), "");
  accounts->waitForTasks();
  EXPECT_EQ(active(), "");
  EXPECT_FALSE(account());
  EXPECT_EQ(profilesFile(), (json{{"active", ""}, {"list", json::array()}}));
}

TEST_F(AccountsFixture, ProfileOperationsAreRefusedWhileBusy) {
  writeProfilesFile(threeProfiles(kA));
  accounts->loadProfiles();
  // A download job tagged with kB blocks deleting kB only until the job is marked Done.
  auto job = app.addJob(JobKind::download, "App");
  app.update(job, [](Job& j) { j.Profile = kB; });
  EXPECT_EQ(refusalText(accounts->deleteProfile(kB)), "Дождитесь окончания скачивания с этого аккаунта");
  app.update(job, [](Job& j) { j.Done = true; });
  EXPECT_EQ(refusalText(accounts->deleteProfile(kB)), "");

  // Both working and needCode count as a sign-in in progress, and switching, renaming and deleting
  // are all refused with the same text.
  for (LoginPhase busy : {LoginPhase::working, LoginPhase::needCode}) {
    {
      std::lock_guard lock(app.mu);
      app.login.Phase = busy;
    }
    EXPECT_EQ(refusalText(accounts->switchProfile(kC)), "Дождитесь окончания входа") << loginPhaseName(busy);
    EXPECT_EQ(refusalText(accounts->renameProfile(kC, "x")), "Дождитесь окончания входа") << loginPhaseName(busy);
    EXPECT_EQ(refusalText(accounts->deleteProfile(kC)), "Дождитесь окончания входа") << loginPhaseName(busy);
  }
  {
    std::lock_guard lock(app.mu);
    // An error phase does not block; the switch that follows resets the login to idle with an
    // empty message.
    app.login = LoginState{.Phase = LoginPhase::error, .Message = "m"};
  }
  EXPECT_EQ(refusalText(accounts->switchProfile(kC)), "");
  accounts->waitForTasks();
  EXPECT_EQ(active(), kC);
  EXPECT_EQ(phase().Phase, LoginPhase::idle);
  EXPECT_EQ(phase().Message, "");
}

TEST_F(AccountsFixture, DeletingAProfileWhileIpatoolWorksInItsHomeIsRefusedAtOnce) {
  // With hang set, the fake ipatool does not finish until its run is cancelled.
  scenario({{"hang", true}});
  writeProfilesFile(threeProfiles(kB));
  accounts->loadProfiles();
  // The first run makes the keychain passphrase, and a new passphrase clears every profile's
  // keychain folder; made first, it leaves the folder made here alone.
  ASSERT_TRUE(tool.passphrase());
  fs::create_directories(data / "profiles" / kB / ".ipatool");
  Cancel page;
  // The listing runs on its own thread because it hangs; the loop waits until the fake has
  // recorded that run.
  std::thread listing([&] { (void)accounts->purchases(kB, 1, 100, page); });
  while (runs().empty()) std::this_thread::sleep_for(10ms);

  // Neither the deletion nor a second listing waits behind the hanging one.
  EXPECT_EQ(refusalText(accounts->deleteProfile(kB)), accountmsg::kProfileBusy);
  // A second listing of the same profile is refused at once with ErrorCode::refused instead of
  // queueing; runs() staying at 1 shows it never started ipatool.
  auto second = accounts->purchases(kB, 1, 100, Cancel());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), ErrorCode::refused);
  EXPECT_EQ(friendly(second.error()), accountmsg::kProfileBusy);
  EXPECT_TRUE(fs::exists(data / "profiles" / kB / ".ipatool")) << "the home stays while ipatool runs in it";
  EXPECT_EQ(runs().size(), 1u);

  // While the executable is swapped, a listing of any profile is told so at once.
  {
    // replace runs asynchronously because it waits for the running listing to end; the Hold it
    // returns keeps the swap in force until it is destroyed at the end of this block.
    auto alone = std::async(std::launch::async, [&] { return app.tools.replace(Cancel()); });
    scenario({});   // the refresh of the profile that becomes active answers at once
    page.cancel();  // the page went away: the listing ends, and the swap goes ahead
    listing.join();
    ToolLocks::Hold swap = alone.get();
    ASSERT_TRUE(swap);
    // While the swap is held, a listing of kA, a profile with no run of its own, and a deletion
    // are both refused with kToolReplacing.
    auto during = accounts->purchases(kA, 1, 100, Cancel());
    ASSERT_FALSE(during);
    EXPECT_EQ(friendly(during.error()), accountmsg::kToolReplacing);
    EXPECT_EQ(refusalText(accounts->deleteProfile(kB)), accountmsg::kToolReplacing);
  }
  // The Hold has been destroyed at the closing brace, so the deletion now goes ahead.
  EXPECT_EQ(refusalText(accounts->deleteProfile(kB)), "");
  accounts->waitForTasks();
  EXPECT_FALSE(fs::exists(data / "profiles" / kB));
}

TEST_F(AccountsFixture, AKeyFileThatCannotBeReadNowKeepsEverySignIn) {
  ASSERT_EQ(login("ann@example.com", "pw-1"), "");
  std::string id = active();
  const fs::path keychain = data / "profiles" / id / ".ipatool";
  ASSERT_TRUE(fs::exists(keychain));
  auto key = tool.passphrase();
  ASSERT_TRUE(key);
  // The key file's bytes are kept so the same file can be restored below.
  const std::string stored = readAll(data / "keychain.key");

  // keychain.key is there but cannot be read (here: a folder in its place).
  fs::remove(data / "keychain.key");
  // A directory at the key's path makes reading fail while nothing under profiles is touched.
  fs::create_directory(data / "keychain.key");
  auto unreadable = tool.passphrase();
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().is(errors::keyUnreadable)) << unreadable.error().text();
  EXPECT_NE(friendly(unreadable.error()).find("keychain.key"), std::string::npos);
  EXPECT_TRUE(fs::exists(keychain));
  // The sign-in request itself is accepted (empty refusal) but ends in the error phase with the
  // key's message, and the keychain folder and the profile stay.
  ASSERT_EQ(login("ann@example.com", "pw-1"), "");
  EXPECT_EQ(phase().Phase, LoginPhase::error);
  EXPECT_EQ(phase().Message, friendly(unreadable.error()));
  EXPECT_TRUE(fs::exists(keychain));
  EXPECT_EQ(profiles().size(), 1u);

  // Readable again: the same passphrase and the same sign-ins.
  fs::remove(data / "keychain.key");
  std::ofstream(data / "keychain.key", std::ios::binary) << stored;
  auto again = tool.passphrase();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *key);
  EXPECT_TRUE(fs::exists(keychain));

  // A file that can never be opened is replaced, and the sign-ins locked with it go.
  std::ofstream(data / "keychain.key", std::ios::binary | std::ios::trunc).flush();
  auto fresh = tool.passphrase();
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *key);
  EXPECT_FALSE(fs::exists(keychain));
}

TEST_F(AccountsFixture, SwitchingRefreshesTheAccountOfTheNewProfile) {
  ASSERT_EQ(login("ann@example.com", "pw-1"), "");
  std::string ann = active();
  // Adds kB, which has no home and so nobody signed in, after Ann's saved entry.
  writeProfilesFile(
      json{{"active", ann}, {"list", {profilesFile()["list"][0], {{"id", kB}, {"name", "Bob"}, {"email", "b@x"}}}}});
  accounts->loadProfiles();
  EXPECT_EQ(refusalText(accounts->switchProfile(kB)), "");
  EXPECT_TRUE(account());  // believed signed in until the refresh answers
  accounts->waitForTasks();
  EXPECT_FALSE(account());  // nobody is signed in in that home
  // Switching back to Ann's profile lets its refresh confirm her account.
  EXPECT_EQ(refusalText(accounts->switchProfile(ann)), "");
  accounts->waitForTasks();
  ASSERT_TRUE(account());
  EXPECT_EQ(account()->Name, "Ann Lee");
}

TEST_F(AccountsFixture, ALostSessionSignsOutOnlyTheActiveProfile) {
  writeProfilesFile(threeProfiles(kA));
  accounts->loadProfiles();
  // activate makes kA active with its account known, so the checks below can see it dropped.
  ASSERT_TRUE(accounts->activate(kA));
  Error gone = Error::ofKind(errors::sessionGone, "failed to get account: not found in the keyring");
  // No error, an error of another kind and a plain error whose text matches all leave the session
  // in place and return false.
  EXPECT_FALSE(accounts->sessionLost(kA, std::nullopt));
  EXPECT_FALSE(accounts->sessionLost(kA, Error::ofKind(errors::notOwned, "license is required")));
  EXPECT_FALSE(accounts->sessionLost(kA, Error("failed to get account")));  // words alone decide nothing
  EXPECT_TRUE(account());
  // kB's lost session is recognised (true), but the signed-in account stays because kB is not the
  // active profile.
  EXPECT_TRUE(accounts->sessionLost(kB, gone));
  EXPECT_TRUE(account());
  EXPECT_TRUE(accounts->sessionLost(kA, gone));
  EXPECT_FALSE(account());
}

TEST_F(AccountsFixture, SnapshotHoldsTheAccountAndProfilesAsSaved) {
  writeProfilesFile(threeProfiles(kB));
  accounts->loadProfiles();
  AccountsSnapshot before;
  {
    // snapshotLocked must be called with the state lock held.
    StateLock lock(app);
    before = accounts->snapshotLocked();
  }
  // Before activate the snapshot has no account and the account is not yet known.
  EXPECT_FALSE(before.account);
  EXPECT_FALSE(before.accountKnown);
  ASSERT_TRUE(accounts->activate(kB));
  AccountsSnapshot after;
  {
    StateLock lock(app);
    after = accounts->snapshotLocked();
  }
  ASSERT_TRUE(after.account);
  EXPECT_EQ(after.account->Email, "bob@example.com") << "masking is the page's business";
  EXPECT_TRUE(after.accountKnown);
  EXPECT_EQ(after.activeID, kB);
  ASSERT_EQ(after.profiles.size(), 3u);
  EXPECT_EQ(after.profiles[1].Label, "work");
  EXPECT_EQ(after.profiles[1].Name, "Bob Ray");
  // No profile counts as expired after activate.
  EXPECT_TRUE(after.expired.empty());
}

}  // namespace
}  // namespace kelvane::accounts

namespace kelvane::accounts {
namespace {

TEST_F(AccountsFixture, PhoneListsAreForTheActiveProfileOrTheEmptyIdWithoutProfiles) {
  accounts->loadProfiles();
  {
    std::lock_guard lock(app.mu);
    // With no profiles loaded only the empty id matches, giving an empty email; any real id gives
    // nullopt.
    EXPECT_EQ(accounts->activeProfileEmailLocked(""), "");
    EXPECT_EQ(accounts->activeProfileEmailLocked(kA), std::nullopt);
  }
  writeProfilesFile(threeProfiles(kB));
  accounts->loadProfiles();
  std::lock_guard lock(app.mu);
  // Once profiles exist only the active kB gives its email; kA and the empty id both give nullopt.
  EXPECT_EQ(accounts->activeProfileEmailLocked(kB), "bob@example.com");
  EXPECT_EQ(accounts->activeProfileEmailLocked(kA), std::nullopt);
  EXPECT_EQ(accounts->activeProfileEmailLocked(""), std::nullopt);
}

}  // namespace
}  // namespace kelvane::accounts
