#include "core/files.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/text.h"
#include "ipatool/child_run.h"
#include "ipatool/home.h"
#include "ipatool/session.h"
#include "platform/process.h"
#include "platform/platform.h"

namespace kelvane::ipatool {

namespace {
// Room for one purchase list printed as a single 64 MiB line and the lines around it.
constexpr std::size_t kMaxStdout = kMaxLine + (8 << 20);
constexpr std::size_t kMaxStderr = 8 << 20;
}  // namespace

std::string goDuration(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  auto h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, frac = ms % 1000;
  std::string sec = std::to_string(s);
  if (frac) {
    std::string f = std::to_string(frac + 1000).substr(1);
    while (f.back() == '0') f.pop_back();
    sec += "." + f;
  }
  if (h) return std::to_string(h) + "h" + std::to_string(m) + "m" + sec + "s";
  if (m) return std::to_string(m) + "m" + sec + "s";
  return sec + "s";
}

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
  for (const char* fixed : {"--format", "json", "--non-interactive", "--keychain-passphrase"}) launch.args.push_back(fixed);
  launch.args.push_back(*pass);
  launch.workDir = home;
  launch.env = childEnvironment(platform::environment(), home, proxy);
  launch.outLimit = kMaxStdout;
  launch.errLimit = kMaxStderr;
  launch.abandonAfter = timings.abandonAfter;

  ChildRun child = runChild(launch, cancel);
  run.result.text = child.output.err;
  run.result.lines = decodeLines(child.output.out, child.output.err);

  // A cancelled command reports its cancellation, not what ipatool printed as it was killed.
  if (auto e = cancel.error()) {
    run.err = *e;
  } else if (std::string text = run.result.errText(); !text.empty()) {
    run.err = Error(text);
  } else if (child.failure) {
    std::string err = trimSpace(child.output.err);
    run.err = err.empty() ? *child.failure : Error(err);
  }
  return run;
}

IpaRun Session::runOnce(const Cancel& cancel, const std::vector<std::string>& args) const {
  std::string proxy = net::liveProxy(timings.proxyProbe);
  IpaRun run = runVia(cancel, proxy, args);

  if (run.err && !cancel.done() && contains(lowerUnicode(run.err->text()), "cannot load cookies") &&
      setCookiesAside(home)) {
    logLine("ipatool: unreadable cookie file set aside");
    run = runVia(cancel, proxy, args);
  }
  if (run.err && !proxy.empty() && !cancel.done() && networkFailure(lowerUnicode(run.err->text()))) {
    logLine("ipatool via proxy: " + run.err->text() + "; retrying direct");
    run = runVia(cancel, "", args);
  }
  return run;
}

IpaRun Session::run(const Cancel& cancel, const std::vector<std::string>& args) const {
  IpaRun run = runOnce(cancel, args);
  for (auto delay : timings.retryDelays) {
    if (!run.err || cancel.done() || !contains(lowerUnicode(run.err->text()), "storefront")) break;
    logLine("ipatool " + (args.empty() ? std::string() : args.front()) + ": " + run.err->text() + "; retrying in " +
            goDuration(delay));
    if (!cancel.sleepFor(delay)) break;
    run = runOnce(cancel, args);
  }
  return run;
}

}  // namespace kelvane::ipatool
