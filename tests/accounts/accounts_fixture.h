// Accounts over a temporary data folder, with the fake ipatool as the program's tool.
#pragma once

#include <gtest/gtest.h>

#include "accounts/accounts.h"
#include "ipatool/fake_tool_fixture.h"
#include "support/outcome.h"

namespace kelvane::accounts {

namespace fs = std::filesystem;
using ipatool::readAll;
using kelvane::testing::refusalText;

class AccountsFixture : public ipatool::FakeToolFixture {
 protected:
  void SetUp() override {
    ipatool::FakeToolFixture::SetUp();
    fs::create_directories(data);
    // The data folder must exist before Accounts is built. Its timings come from the fake tool's
    // session.
    accounts = std::make_unique<Accounts>(app, tool, Limits{.timings = session().timings});
  }
  void TearDown() override {
    // Accounts is destroyed before the base fixture's teardown runs, so its workers end first.
    accounts.reset();
    ipatool::FakeToolFixture::TearDown();
  }

  // Signs in through the fake and waits for the worker; the refusal's words, if any.
  std::string login(const std::string& email, const std::string& password, const std::string& code = "") {
    // waitForTasks lets the worker finish, so phase() and profiles() see the sign-in's outcome.
    // Only the immediate refusal is returned.
    std::string m = refusalText(accounts->startLogin(email, password, code));
    accounts->waitForTasks();
    return m;
  }
  LoginState phase() {
    std::lock_guard lock(app.mu);
    return app.login;
  }
  std::vector<Profile> profiles() {
    std::lock_guard lock(app.mu);
    return accounts->profilesLocked();
  }
  std::string active() {
    std::lock_guard lock(app.mu);
    return accounts->activeIDLocked();
  }
  std::optional<ipatool::Account> account() {
    std::lock_guard lock(app.mu);
    return accounts->accountLocked();
  }
  // Parsed without exceptions: a missing or broken file gives a discarded value that the tests can
  // compare.
  nlohmann::json profilesFile() const { return nlohmann::json::parse(readAll(data / "profiles.json"), nullptr, false); }
  void writeProfilesFile(const nlohmann::json& j) { std::ofstream(data / "profiles.json") << j.dump(); }
  // Entries of the profiles folder.
  std::vector<std::string> homes() const {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code form ends the loop quietly, so a missing profiles folder yields an empty
    // list.
    for (fs::directory_iterator it(data / "profiles", ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path().filename().string());
    return out;
  }

  // Outputs go to tmp/out and the library to data/library, beside the profiles that the helpers
  // read.
  App app{Folders{data, tmp.path() / "out", data / "library"}};
  std::unique_ptr<Accounts> accounts;
};

}  // namespace kelvane::accounts
