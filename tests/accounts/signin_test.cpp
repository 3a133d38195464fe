// The sign-in flow against the fake ipatool: the start checks, two-factor codes, failures
// that must leave no folder behind, and cancellation.
#include <thread>

#include "accounts_fixture.h"
#include "core/messages.h"

namespace kelvane::accounts {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Drives the sign-in flow of the accounts layer against the fake ipatool configured by scenario(),
// whose JSON lists accounts with passwords, display names and, for Ann only, a two-factor code,
// plus switches such as hang or forced failures; twoFactor builds that base and merges extra
// top-level keys over it. login() both starts a sign-in from email and password and, while a code
// is awaited, continues it with the code alone, ignoring the other fields. Tests check the login
// phase and message, the profile list, the home folders under profiles and the recorded ipatool
// runs with their arguments and environment, including that failed or cancelled sign-ins leave no
// new home behind.
json twoFactor(json extra = json::object()) {
  json s{{"accounts",
          {{"ann@example.com", {{"password", "pw-1"}, {"name", "Ann Lee"}, {"code", "123456"}}},
           {"bob@example.com", {{"password", "pw-2"}, {"name", "Bob Ray"}}}}}};
  s.update(extra);
  return s;
}

TEST_F(AccountsFixture, StartChecksRefuseWithoutChangingAnything) {
  struct Case {
    std::string email, password, code, message;
  };
  // Each case is refused with its message before anything runs: a code that is not six digits
  // (five digits, a space inside, a letter), a blank or missing email or password, and a NUL
  // inside the password or at the end of the email, where the explicit lengths keep the NUL in the
  // std::string.
  for (const auto& c : std::vector<Case>{{"ann@example.com", "pw-1", "12345", "Код — 6 цифр"},
                                         {"ann@example.com", "pw-1", "12 456", "Код — 6 цифр"},
                                         {"ann@example.com", "pw-1", "12345a", "Код — 6 цифр"},
                                         {"", "", "123456", "Введите почту и пароль"},
                                         {"  ", "pw", "", "Введите почту и пароль"},
                                         {"ann@example.com", "", "", "Введите почту и пароль"},
                                         // ipatool's command line would end the password at the NUL
                                         {"ann@example.com", std::string("pw-1\0tail", 9), "",
                                          "Почта и пароль не могут содержать нулевой символ (NUL)"},
                                         {std::string("ann@example.com\0", 16), "pw-1", "",
                                          "Почта и пароль не могут содержать нулевой символ (NUL)"}}) {
    EXPECT_EQ(login(c.email, c.password, c.code), c.message) << c.email << "/" << c.code;
    EXPECT_EQ(phase().Phase, LoginPhase::idle);
  }
  // No case reached ipatool.
  EXPECT_TRUE(runs().empty());
}

TEST_F(AccountsFixture, TwoFactorSignInTakesTheCodeAloneAndSavesAnActiveProfile) {
  scenario(twoFactor());
  ASSERT_EQ(login(" ann@example.com ", "pw-1"), "");
  EXPECT_EQ(phase().Phase, LoginPhase::needCode);
  EXPECT_EQ(phase().Message, "");
  // No profile is saved until the code is accepted, although a home is already made for the run.
  EXPECT_TRUE(profiles().empty());

  // The page sends only the code; whatever else comes along is ignored.
  ASSERT_EQ(login("other@example.com", "other", " 123456 "), "");
  EXPECT_EQ(phase().Phase, LoginPhase::idle);
  auto list = profiles();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Email, "ann@example.com");
  EXPECT_EQ(list[0].Name, "Ann Lee");
  EXPECT_EQ(active(), list[0].ID);
  EXPECT_EQ(homes(), std::vector<std::string>{list[0].ID});
  {
    std::lock_guard lock(app.mu);
    // Exactly one completed sign-in has been counted and nothing is left pending.
    EXPECT_EQ(app.logins, 1);
    EXPECT_FALSE(accounts->pendingLocked());
  }
  // The last run got the email and the code as arguments.
  auto last = runs().back()["args"];
  EXPECT_NE(std::find(last.begin(), last.end(), "ann@example.com"), last.end());
  EXPECT_NE(std::find(last.begin(), last.end(), "123456"), last.end());
  EXPECT_EQ(profilesFile()["list"][0]["email"], "ann@example.com");
  // The password is never written to the profiles file.
  EXPECT_EQ(readAll(data / "profiles.json").find("pw-1"), std::string::npos);

  // Signing in again to the same account reuses its profile and home.
  ASSERT_EQ(login("ann@example.com", "pw-1"), "");
  ASSERT_EQ(login("", "", "123456"), "");
  EXPECT_EQ(profiles().size(), 1u);
  EXPECT_EQ(profiles()[0].ID, list[0].ID);
  // The repeated sign-in runs ipatool with HOME set to the existing profile's folder, not a new
  // one.
  EXPECT_EQ(runs().back()["env"]["HOME"], (data / "profiles" / list[0].ID).string());
}

TEST_F(AccountsFixture, TheThirdWrongCodeEndsTheSignIn) {
  // wrongCodeError makes the fake reject any other code with that text.
  scenario(twoFactor({{"wrongCodeError", "2FA verification failed: code_rejected"}}));
  ASSERT_EQ(login("ann@example.com", "pw-1"), "");
  // The first two wrong codes keep the code form with the shared message; the third ends the
  // sign-in, clears the pending state and removes its home.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    ASSERT_EQ(login("", "", "000000"), "");
    EXPECT_EQ(phase().Phase, LoginPhase::needCode) << attempt;
    EXPECT_EQ(phase().Message, "Неверная почта, пароль или код.");
  }
  ASSERT_EQ(login("", "", "000000"), "");
  EXPECT_EQ(phase().Phase, LoginPhase::error);
  EXPECT_EQ(phase().Message, "Неверная почта, пароль или код.");
  {
    std::lock_guard lock(app.mu);
    EXPECT_FALSE(accounts->pendingLocked());
  }
  EXPECT_TRUE(homes().empty());
  EXPECT_TRUE(profiles().empty());
  // Nothing pending any more: a code alone is refused.
  EXPECT_EQ(login("", "", "123456"), "Введите почту и пароль");
}

TEST_F(AccountsFixture, StartingOverWithOtherCredentialsReplacesTheSignInThatAwaitsItsCode) {
  json s = twoFactor();
  // Bob now needs a code as well, so his sign-in also stops at needCode.
  s["accounts"]["bob@example.com"]["code"] = "654321";
  scenario(s);
  ASSERT_EQ(login("ann@example.com", "pw-1"), "");
  ASSERT_EQ(phase().Phase, LoginPhase::needCode);
  std::vector<std::string> annHome = homes();

  ASSERT_EQ(login("bob@example.com", "pw-2"), "");
  ASSERT_EQ(phase().Phase, LoginPhase::needCode);
  // Starting over drops Ann's pending sign-in and her new home.
  EXPECT_NE(homes(), annHome) << "Ann's unfinished home goes with her sign-in";
  // "Подтвердить" with the code field empty is refused and keeps the sign-in that awaits it.
  const std::vector<std::string> bobHome = homes();
  EXPECT_EQ(login("", "", ""), "Введите почту и пароль");
  EXPECT_EQ(phase().Phase, LoginPhase::needCode);
  EXPECT_EQ(homes(), bobHome);
  // The code is applied to Bob's sign-in; Ann's password must not appear in the arguments of that
  // run.
  ASSERT_EQ(login("", "", "654321"), "");
  EXPECT_EQ(phase().Phase, LoginPhase::idle) << phase().Message;
  auto last = runs().back()["args"];
  EXPECT_NE(std::find(last.begin(), last.end(), "bob@example.com"), last.end()) << last.dump();
  EXPECT_EQ(std::find(last.begin(), last.end(), "pw-1"), last.end()) << last.dump();
  ASSERT_EQ(profiles().size(), 1u);
  EXPECT_EQ(profiles()[0].Email, "bob@example.com");
  EXPECT_EQ(homes(), std::vector<std::string>{profiles()[0].ID});
}

TEST_F(AccountsFixture, AWrongPasswordMetByACodeRequestKeepsTheCodeFormUntilAnotherFailure) {
  // Apple answers a wrong password with a code request (2.4 and later); the code that follows
  // is refused in the wrong password's words, and neither can be told apart.
  scenario(twoFactor({{"wrongPasswordAsCode", true}}));
  ASSERT_EQ(login("ann@example.com", "nope"), "");
  ASSERT_EQ(phase().Phase, LoginPhase::needCode);
  ASSERT_EQ(login("", "", "123456"), "");
  EXPECT_EQ(phase().Phase, LoginPhase::needCode);
  EXPECT_EQ(phase().Message, "Неверная почта, пароль или код.");

  // A failure that is not about the code ends the sign-in at once.
  scenario(twoFactor({{"wrongPasswordAsCode", true}, {"fail", {{"auth login", "dial tcp: lookup x: no such host"}}}}));
  ASSERT_EQ(login("", "", "123456"), "");
  EXPECT_EQ(phase().Phase, LoginPhase::error);
  EXPECT_EQ(phase().Message,
            "Нет стабильной связи с серверами Apple. Чаще всего мешает VPN или прокси — отключите их и повторите.");
  EXPECT_TRUE(homes().empty());
}

TEST_F(AccountsFixture, WrongPasswordLeavesNoFolderForANewAccountAndKeepsAnExistingOne) {
  scenario(twoFactor());
  // An email the fake does not know fails with the wrong-credentials message and leaves no home.
  ASSERT_EQ(login("new@example.com", "nope"), "");
  EXPECT_EQ(phase().Phase, LoginPhase::error);
  EXPECT_EQ(phase().Message, "Неверная почта или пароль Apple ID. Проверьте их и попробуйте снова.");
  EXPECT_TRUE(homes().empty());

  ASSERT_EQ(login("bob@example.com", "pw-2"), "");
  std::string bob = active();
  // The email differs from Bob's only in case, so the failed sign-in maps to Bob's profile and
  // keeps his home and account file.
  ASSERT_EQ(login("Bob@example.com", "wrong"), "");
  EXPECT_EQ(phase().Phase, LoginPhase::error);
  EXPECT_EQ(homes(), std::vector<std::string>{bob});
  EXPECT_EQ(profiles().size(), 1u);
  EXPECT_TRUE(fs::exists(data / "profiles" / bob / ".ipatool" / "account"));
}

TEST_F(AccountsFixture, CancelDuringWorkingKillsIpatoolAndDropsTheNewFolder) {
  scenario(twoFactor({{"hang", true}}));
  ASSERT_EQ(refusalText(accounts->startLogin("ann@example.com", "pw-1", "")), "");
  // A second start while the first is still running is refused.
  EXPECT_EQ(refusalText(accounts->startLogin("ann@example.com", "pw-1", "")), "Вход уже выполняется");
  // Wait until ipatool runs, then cancel it.
  while (runs().empty()) std::this_thread::sleep_for(10ms);
  accounts->cancelLogin();
  accounts->waitForTasks();
  EXPECT_EQ(phase().Phase, LoginPhase::idle);
  EXPECT_TRUE(homes().empty());
  EXPECT_TRUE(profiles().empty());
}

TEST_F(AccountsFixture, CancelWhileACodeIsAwaitedDropsThePendingSignIn) {
  scenario(twoFactor());
  ASSERT_EQ(login("ann@example.com", "pw-1"), "");
  // The home made for the pending sign-in exists until the cancel removes it.
  ASSERT_EQ(homes().size(), 1u);
  accounts->cancelLogin();
  EXPECT_EQ(phase().Phase, LoginPhase::idle);
  EXPECT_TRUE(homes().empty());
  // After the cancel no code is awaited, so a code alone is refused.
  EXPECT_EQ(login("", "", "123456"), "Введите почту и пароль");
}

TEST_F(AccountsFixture, ASignInWaitsOnlyForItsOwnProfilesDownloadAndSaysSo) {
  scenario(twoFactor());
  ASSERT_EQ(login("bob@example.com", "pw-2"), "");
  const std::string bob = active();
  ASSERT_EQ(runs().size(), 1u);

  // Another profile's download holds up nothing.
  {
    // The download lock is taken under an id that belongs to no profile here, so Bob's sign-in
    // does not wait for it.
    auto other = app.tools.takeNow("0123456789ab", ToolLocks::Use::download);
    ASSERT_TRUE(other);
    ASSERT_EQ(login("bob@example.com", "pw-2"), "");
    EXPECT_EQ(phase().Phase, LoginPhase::idle);
    EXPECT_EQ(runs().size(), 2u);
  }

  // This profile's own download is waited for, and the form says what it waits for.
  auto own = app.tools.takeNow(bob, ToolLocks::Use::download);
  ASSERT_TRUE(own);
  ASSERT_EQ(refusalText(accounts->startLogin("bob@example.com", "pw-2", "")), "");
  // Polls for up to 500 × 10 ms = 5 s until the sign-in reports what it waits for.
  for (int i = 0; i < 500 && phase().Message.empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(phase().Phase, LoginPhase::working);
  EXPECT_EQ(phase().Message, accountmsg::kWaitForProfileDownload);
  EXPECT_EQ(runs().size(), 2u);
  // Releasing Bob's download lock lets the waiting sign-in run ipatool, the third run.
  own->release();
  accounts->waitForTasks();
  EXPECT_EQ(phase().Phase, LoginPhase::idle);
  EXPECT_EQ(runs().size(), 3u);
}

}  // namespace
}  // namespace kelvane::accounts
