#include <algorithm>

#include "accounts.h"
#include "core/messages.h"
#include "core/text.h"

namespace kelvane::accounts {
using ipatool::Account;
namespace fs = std::filesystem;

namespace {

constexpr int kCodeAttempts = 3;

bool sixDigits(std::string_view code) {
  return code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Blanks a password this file keeps (the form's, the running sign-in's, the one kept for the
// code step) once it is done with it, so that it does not stay readable in memory for the rest
// of the run. That narrows the exposure, it does not close it: the request it came in, the
// buffers a string move or growth leaves behind and ipatool's command line are out of reach.
void wipe(std::string& secret) {
  std::fill(secret.begin(), secret.end(), '\0');
  secret.clear();
}

}  // namespace

Status Accounts::startLogin(std::string email, std::string password, std::string code) {
  email = trimSpace(email);
  code = trimSpace(code);
  std::string dropped;  // a home that goes once mu is let go
  Status started = [&]() -> Status {
    StateLock lock(app_);
    if (app_.login.Phase == LoginPhase::working) return refuse(accountmsg::kSignInRunning);
    if (pending_ && !code.empty()) {
      // The page sends only the code in the second step.
      email = pending_->email;
      password = pending_->password;
    } else if (pending_ && !email.empty() && !password.empty() &&
               (lowerUnicode(email) != lowerUnicode(pending_->email) || password != pending_->password)) {
      // Starting over with other credentials: the sign-in that awaited its code is given up.
      dropped = dropPendingLocked();
      app_.login = LoginState{};
    }
    if (email.empty() || password.empty()) return refuse(accountmsg::kEmailAndPassword);
    // ipatool takes them on its command line, where a NUL would end the text early: a password
    // cut short would fail as a wrong one, or as another password.
    if (email.find('\0') != std::string::npos || password.find('\0') != std::string::npos)
      return refuse(accountmsg::kNulInCredentials);
    if (!code.empty() && !sixDigits(code)) return refuse(accountmsg::kCodeIsSixDigits);
    runLoginLocked(email, password, code);
    return {};
  }();
  wipe(password);
  if (!dropped.empty()) removeHomeUnlessListed(dropped);
  return started;
}

void Accounts::runLoginLocked(const std::string& email, const std::string& password, const std::string& code) {
  Cancel stop = life_.withTimeout(limits_.loginLimit);
  app_.login = LoginState{.Phase = LoginPhase::working, .Message = ""};
  loginStop_ = stop;
  std::string id;
  if (pending_) {
    id = pending_->id;
  } else {
    auto it = std::find_if(profiles_.begin(), profiles_.end(),
                           [&](const Profile& p) { return lowerUnicode(p.Email) == lowerUnicode(email); });
    id = it != profiles_.end() ? it->ID : newProfileID();
  }
  startTask([this, id, email, password = std::string(password), code, stop]() mutable {
    loginWorker(id, email, password, code, stop);
  });
}

void Accounts::loginWorker(const std::string& id, const std::string& email, std::string& password,
                           const std::string& code, const Cancel& stop) {
  Result<Account> result = fail(errors::cancelled);
  // The profile's own turn, held to the end so that no other ipatool works in the home while
  // the sign-in is settled. Other profiles' work does not hold it up; a refresh of this profile
  // gives way. A download of this very profile is waited for, and the form says so.
  if (app_.tools.holder(id) == ToolLocks::Use::download) {
    StateLock lock(app_);
    if (app_.login.Phase == LoginPhase::working) app_.login.Message = accountmsg::kWaitForProfileDownload;
  }
  ToolLocks::Hold turn = app_.tools.take(id, ToolLocks::Use::signIn, stop);
  {
    StateLock lock(app_);
    if (app_.login.Phase == LoginPhase::working) app_.login.Message.clear();
  }
  if (!turn) {
    result = fail(stop.error().value_or(Error::ofKind(errors::cancelled, "cancelled")));
  } else {
    result = session(id).login(stop, email, password, code);  // the runner makes the home folder
  }
  // A time-out ends the sign-in as a failure, not as a cancellation.
  bool cancelled = stop.done() && stop.error() && stop.error()->is(errors::cancelled);

  if (result && !cancelled) {
    {
      StateLock lock(app_);
      if (pending_) wipe(pending_->password);
      pending_.reset();
    }
    Status kept = rememberLogin(id, *result);
    {
      StateLock lock(app_);
      loginStop_.reset();
      if (!kept) {
        // Not listed, the sign-in would be lost at the next start: it is not taken at all.
        app_.login = LoginState{.Phase = LoginPhase::error, .Message = datamsg::notSaved(kept.error())};
      } else {
        app_.login = LoginState{};
        ++app_.logins;
      }
    }
    if (!kept) removeHomeUnlessListed(id);
    wipe(password);
    return;
  }

  std::string dropped;  // a home that goes once mu is let go
  {
    StateLock lock(app_);
    loginStop_.reset();
    if (cancelled) {
      app_.login = LoginState{};
      // A cancelled first sign-in leaves no folder either.
      dropped = pending_ ? dropPendingLocked() : id;
    } else if (result.error().is(errors::needCode)) {
      app_.login = LoginState{.Phase = LoginPhase::needCode, .Message = ""};
      if (!pending_) pending_ = Pending{id, email, password, 0};
    } else {
      std::string message = friendly(result.error());
      if (pending_ && pending_->attempts + 1 < kCodeAttempts && result.error().is(errors::codeRejected)) {
        app_.login = LoginState{.Phase = LoginPhase::needCode, .Message = message};
        ++pending_->attempts;
      } else {
        app_.login = LoginState{.Phase = LoginPhase::error, .Message = message};
        // A new account's first attempt leaves no folder.
        dropped = pending_ ? dropPendingLocked() : id;
      }
    }
  }
  if (!dropped.empty()) removeHomeUnlessListed(dropped);
  wipe(password);
}

void Accounts::cancelLogin() {
  std::string dropped;
  {
    StateLock lock(app_);
    if (app_.login.Phase == LoginPhase::working) {
      // The worker kills ipatool and then settles the phase.
      if (loginStop_) loginStop_->cancel();
      return;
    }
    dropped = dropPendingLocked();
    app_.login = LoginState{};
  }
  if (!dropped.empty()) removeHomeUnlessListed(dropped);
}

std::string Accounts::dropPendingLocked() {
  if (!pending_) return "";
  std::string id = pending_->id;
  wipe(pending_->password);
  pending_.reset();
  return id;
}

void Accounts::removeHomeUnlessListed(const std::string& id) {
  {
    StateLock lock(app_);
    if (findProfileLocked(id)) return;
  }
  std::error_code ec;
  fs::remove_all(profileHome(id), ec);
}

}  // namespace kelvane::accounts
