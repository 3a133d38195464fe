#include "core/text.h"
#include "ipatool/session.h"

namespace kelvane::ipatool {

namespace {

std::string lower(const Error& e) { return lowerUnicode(e.text()); }

// A value of the expected kind, else the member stays empty.
void readString(const nlohmann::json& obj, const char* key, std::string& out) {
  if (auto it = obj.find(key); it != obj.end() && it->is_string()) out = it->get<std::string>();
}

OwnedApp readApp(const nlohmann::json& j) {
  OwnedApp a;
  if (!j.is_object()) return a;
  if (auto it = j.find("id"); it != j.end() && it->is_number_integer()) a.ID = it->get<std::int64_t>();
  readString(j, "bundleID", a.BundleID);
  readString(j, "name", a.Name);
  readString(j, "version", a.Version);
  readString(j, "purchaseDate", a.Date);
  return a;
}

}  // namespace

Result<Account> readLogin(const IpaRun& run, bool codeGiven) {
  if (run.err) {
    // With a code given, these words concern the code and are passed on as they are.
    std::string t = lower(*run.err);
    if (!codeGiven && (contains(t, "incorrect") || contains(t, "password_rejected"))) return fail(errors::badPassword);
    // Apple's words for a code it did not take; the user may try another code.
    if (codeGiven && (contains(t, "did not complete verification") || contains(t, "code_rejected") ||
                      contains(t, "2fa verification") || contains(t, "verification code")))
      return fail(Error::ofKind(errors::codeRejected, *run.err));
    return fail(*run.err);
  }
  if (run.result.has("2FA code is required")) return fail(errors::needCode);
  for (const auto& l : run.result.lines) {
    auto ok = l.fields.find("success");
    if (ok != l.fields.end() && ok->is_boolean() && ok->get<bool>() && !l.str("email").empty())
      return Account{l.str("name"), l.str("email")};
  }
  return fail("Apple не подтвердил вход");
}

Result<Account> readInfo(const IpaRun& run) {
  if (run.err) return fail(*run.err);
  IpaLine last = run.result.last();
  if (last.str("email").empty()) return fail("not logged in");
  return Account{last.str("name"), last.str("email")};
}

Result<PurchasePage> readPurchases(const IpaRun& run) {
  if (run.err) return fail(*run.err);
  PurchasePage page;
  for (const auto& l : run.result.lines) {
    auto apps = l.fields.find("apps");
    if (apps == l.fields.end()) continue;
    if (apps->is_array())
      for (const auto& a : *apps) page.apps.push_back(readApp(a));
    if (auto total = l.fields.find("totalCount"); total != l.fields.end() && total->is_number())
      page.total = static_cast<std::int64_t>(total->get<double>());
    break;
  }
  return page;
}

Result<std::string> readDownload(const IpaRun& run, const std::string& requested) {
  if (run.err) return fail(*run.err);
  for (const auto& l : run.result.lines)
    if (auto out = l.str("output"); !out.empty()) return out;
  return requested;
}

Result<Account> Session::login(const Cancel& cancel, const std::string& email, const std::string& password,
                               const std::string& code) const {
  std::vector<std::string> args{"auth", "login", "--email", email, "--password", password};
  if (!code.empty()) {
    args.push_back("--auth-code");
    args.push_back(code);
  }
  return readLogin(run(cancel, args), !code.empty());
}

Result<Account> Session::info(const Cancel& cancel) const { return readInfo(run(cancel, {"auth", "info"})); }

Result<PurchasePage> Session::purchases(const Cancel& cancel, int page, int limit) const {
  return readPurchases(run(cancel, {"list-purchases", "-p", std::to_string(page), "-l", std::to_string(limit)}));
}

Result<std::string> Session::download(const Cancel& cancel, std::int64_t appID, const std::string& output) const {
  return readDownload(run(cancel, {"download", "-i", std::to_string(appID), "-o", output}), output);
}

}  // namespace kelvane::ipatool
