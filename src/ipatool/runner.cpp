/*
 * Runs ipatool commands for one profile and turns each run into an IpaRun. run calls runOnce and,
 * for the storefront, empty-answer and file-not-handed-out errors, sleeps and calls it again.
 * runOnce refuses every command except a sign-in while the sign-in-gone marker file exists, then
 * calls runVia; it may call runVia again after setting the cookies aside, and again without the
 * proxy. runOnce then hands the result to noteSignIn, which sets or removes the marker. runVia
 * starts one process and leaves the outcome to classify.
 */
#include <algorithm>

#include "core/files.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/text.h"
#include "ipatool/child_run.h"
#include "ipatool/classify.h"
#include "ipatool/home.h"
#include "ipatool/session.h"
#include "ipatool/version.h"
#include "platform/process.h"
#include "platform/platform.h"

namespace kelvane::ipatool {

namespace {
// Room for one purchase list printed as a single 64 MiB line and the lines around it.
constexpr std::size_t kMaxStdout = kMaxLine + (8 << 20);
constexpr std::size_t kMaxStderr = 8 << 20;
}  // namespace

// For example, 61500 ms gives h 0, m 1, s 1 and frac 500, which prints as "1m1.5s". Below one
// second the plain millisecond count is returned.
std::string durationText(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  auto h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, frac = ms % 1000;
  std::string sec = std::to_string(s);
  if (frac) {
    // Adding 1000 pads the fraction to three digits before the trailing zeros are cut. For
    // example, frac 50 gives "1050", then "050", then "05", so 2050 ms prints as "2.05s".
    std::string f = std::to_string(frac + 1000).substr(1);
    while (f.back() == '0') f.pop_back();
    sec += "." + f;
  }
  if (h) return std::to_string(h) + "h" + std::to_string(m) + "m" + sec + "s";
  if (m) return std::to_string(m) + "m" + sec + "s";
  return sec + "s";
}

namespace {

// These are the only two kinds that start the retries with timings.retryDelays.
bool passing(const Error& e) { return e.is(errors::storefront) || e.is(errors::appleUnanswered); }

std::filesystem::path expiredMarker(const std::filesystem::path& home) { return home / kSignInExpiredFile; }

}  // namespace

// The early failures return an empty result, because no process was started.
IpaRun Session::runVia(const Cancel& cancel, const std::string& proxy, const std::vector<std::string>& args) const {
  IpaRun run;
  if (!tool || !tool->ready()) {
    run.err = Error("ipatool не найден");
    return run;
  }
  auto pass = tool->passphrase();
  if (!pass) {
    run.err = Error::prefixed("ключ сессии: ", pass.error());
    return run;
  }
  if (auto made = makePrivateDir(home); !made) {
    run.err = made.error();
    return run;
  }

  platform::ChildLaunch launch;
  launch.program = platform::u8path(tool->path());
  launch.args = args;
  // The fixed flags follow the caller's arguments, so the passphrase pushed next is the value of
  // "--keychain-passphrase".
  for (const char* fixed : {"--format", "json", "--non-interactive", "--keychain-passphrase"})
    launch.args.push_back(fixed);
  launch.args.push_back(*pass);
  launch.workDir = home;
  launch.env = childEnvironment(platform::environment(), home, proxy, tool->dataDir / "ipatool-cache");
  launch.outLimit = kMaxStdout;
  launch.errLimit = kMaxStderr;
  launch.abandonAfter = timings.abandonAfter;

  ChildRun child = runChild(launch, cancel);
  // The result holds stderr as its text, and lines decoded from both streams.
  run.result.text = child.output.err;
  run.result.lines = decodeLines(child.output.out, child.output.err);

  // A cancelled command reports its cancellation, not what ipatool printed as it was killed.
  if (auto e = cancel.error()) {
    run.err = *e;
    return run;
  }
  // codeGiven is true only when the arguments hold "--auth-code".
  RunFacts facts{.command = commandOf(args),
                 .codeGiven = std::find(args.begin(), args.end(), "--auth-code") != args.end(),
                 .result = &run.result,
                 .childFailure = child.failure ? child.failure->text() : std::string(),
                 .couldNotStart = !child.started};
  run.err = classify(facts);
  // A run that ended without saying why shows the user only that; how it ended (the exit
  // status or signal, never its output) is what a support request needs.
  if (run.err && run.err->is(errors::toolFailed) && child.failure)
    logLine("ipatool " + facts.command + ": " + child.failure->text());
  return run;
}

IpaRun Session::runOnce(const Cancel& cancel, const std::vector<std::string>& args) const {
  std::error_code ec;
  // A failed existence check sets ec and counts as no marker, so the command runs.
  if (commandOf(args) != "auth login" && std::filesystem::exists(expiredMarker(home), ec)) {
    IpaRun run;
    run.err = Error::ofKind(errors::sessionGone, "ipatool: the profile must sign in again");
    return run;
  }
  // The proxy is probed once per attempt, so the cookie retry uses the same proxy as the first
  // run.
  std::string proxy = net::liveProxy(timings.proxyProbe);
  IpaRun run = runVia(cancel, proxy, args);

  // The cookie repair is tried at most once, and only when setCookiesAside reports success.
  if (run.err && !cancel.done() && run.err->is(errors::cookiesUnreadable) && setCookiesAside(home)) {
    logLine("ipatool: unreadable cookie file set aside");
    run = runVia(cancel, proxy, args);
  }
  // The direct run can follow the cookie retry, so one runOnce starts at most three processes.
  if (run.err && !proxy.empty() && !cancel.done() && run.err->is(errors::network)) {
    logLine("ipatool via proxy: " + run.err->text() + "; retrying direct");
    run = runVia(cancel, "", args);
  }
  noteSignIn(args, run);
  return run;
}

void Session::noteSignIn(const std::vector<std::string>& args, const IpaRun& run) const {
  const std::string command = commandOf(args);
  std::error_code ec;
  if (command == "auth login" && !run.err) {
    std::filesystem::remove(expiredMarker(home), ec);
  } else if (command != "auth login" && run.err && run.err->is(errors::sessionGone) &&
             !std::filesystem::exists(expiredMarker(home), ec) && std::filesystem::is_directory(home, ec)) {
    logLine("ipatool " + command + ": " + run.err->text() + "; the profile must sign in again");
    if (auto s = writeFileAtomic(expiredMarker(home), ""); !s) logLine("ipatool: " + s.error().text());
  }
}

IpaRun Session::run(const Cancel& cancel, const std::vector<std::string>& args) const {
  const std::string command = commandOf(args);
  IpaRun run = runOnce(cancel, args);
  // Apple's passing failures: the storefront and empty sign-in answers get three more tries,
  // a file Apple did not hand out one more.
  std::vector<std::chrono::milliseconds> delays;
  // The error kind of the first run picks the list: three delays for the two passing kinds, or one
  // for fileUnavailable.
  if (run.err && passing(*run.err)) delays = timings.retryDelays;
  if (run.err && run.err->is(errors::fileUnavailable)) delays = {timings.fileRetryDelay};
  for (auto delay : delays) {
    // Each turn checks the latest error again, so a success, a cancel or any other error kind ends
    // the retries.
    if (!run.err || cancel.done() || !(passing(*run.err) || run.err->is(errors::fileUnavailable))) break;
    logLine("ipatool " + command + ": " + run.err->text() + "; retrying in " + durationText(delay));
    // When sleepFor returns false, the loop stops without another run.
    if (!cancel.sleepFor(delay)) break;
    run = runOnce(cancel, args);
  }
  return run;
}

std::string Session::toolVersion(const Cancel& cancel) const {
  // Without a tool, or without digits in its answer, the version is empty.
  return tool ? versionIn(tool->version(cancel)) : std::string();
}

}  // namespace kelvane::ipatool
