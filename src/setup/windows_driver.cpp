/*
 * The Windows side of the device link. It measures whether the daemon answers or the service
 * merely exists, and starts a stopped service through an elevated PowerShell. It installs the
 * driver in steps reported through DriverProgress: a fresh work folder under the data folder, a
 * download whose host must lie in the expected domain, an Authenticode signature check and
 * extraction with /extract. Then comes a quiet elevated msiexec of the unpacked package, or the
 * installer itself when none is found, and a wait for the daemon. Each external tool is a system
 * program run under the caller's Cancel.
 */
#include "setup/windows_driver.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/files.h"
#include "core/messages.h"
#include "core/settings.h"
#include "core/text.h"
#include "ipatool/child_run.h"
#include "net/http_client.h"
#include "net/url.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace kelvane::setup {

namespace fs = std::filesystem;

namespace {

// Each read from the response fills at most this 512 KiB buffer before it is written and progress
// is reported.
constexpr std::size_t kChunk = 512 * 1024;
// Passed as the limit for each of a child's two output streams.
constexpr std::size_t kOutputLimit = 64 * 1024;

const char* kPowerShell = "WindowsPowerShell\\v1.0\\powershell.exe";

// Cuts ASCII whitespace from both ends, and an all-blank input gives an empty string. For example
// "  0\r\n" becomes "0", which the exit-code comparisons below depend on.
std::string trimmed(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return "";
  std::size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

std::string lowerASCII(std::string s) {
  // The unsigned cast hands tolower a valid non-negative value for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A program of the system folder, quoted for a PowerShell command; the bare name when the
// system folder is unknown (starting PowerShell then fails first anyway).
std::string systemProgramLiteral(std::string_view name) {
  auto p = platform::systemProgram(name);
  return psQuote(p ? platform::utf8(*p) : std::string(name));
}

struct ToolRun {
  std::string output;  // both streams, trimmed
  std::optional<Error> failure;
};

// A program missing from the system folder is reported as a failure without starting anything.
// Stdout and stderr are joined with a newline only when both are non-empty, then trimmed.
ToolRun runSystemTool(std::string_view name, std::vector<std::string> args, const Cancel& cancel,
                      const fs::path& workDir = {}) {
  ToolRun r;
  auto program = platform::systemProgram(name);
  if (!program) {
    r.failure = Error("start " + std::string(name) + ": the system folder is not known");
    return r;
  }
  platform::ChildLaunch launch;
  launch.program = *program;
  launch.args = std::move(args);
  launch.workDir = workDir;
  launch.outLimit = launch.errLimit = kOutputLimit;
  ipatool::ChildRun run = ipatool::runChild(launch, cancel);
  r.output =
      trimmed(platform::consoleText(run.output.out) + (run.output.out.empty() || run.output.err.empty() ? "" : "\n") +
              platform::consoleText(run.output.err));
  r.failure = run.failure;
  return r;
}

// Checks the daemon every `every` until it answers or `wait` has passed; a cancellation ends
// the wait with its error.
Result<bool> waitForDaemon(const Cancel& cancel, std::chrono::milliseconds wait, std::chrono::milliseconds every) {
  // The daemon is probed before the deadline is checked, so even a zero wait probes once. A sleep
  // ended by the Cancel returns its error rather than false, which lets callers tell a
  // cancellation apart from a daemon that never came up.
  auto until = Cancel::Clock::now() + wait;
  for (;;) {
    if (usbmuxdUp()) return true;
    if (Cancel::Clock::now() >= until) return false;
    if (!cancel.sleepFor(every)) return fail(*cancel.error());
  }
}

// The driver package the installer unpacked: the last match in a walk of the folder that
// visits each folder's entries in lexical order.
std::optional<fs::path> findDriverPackage(const fs::path& work) {
  std::optional<fs::path> found;
  std::error_code ec;
  // A traversal error ends the walk and keeps what was found so far. File names are compared
  // case-insensitively for ASCII letters.
  for (fs::recursive_directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || lowerASCII(platform::utf8(it->path().filename())) != lowerASCII(kDriverPackage))
      continue;
    fs::path rel = it->path().lexically_relative(work);
    // path::compare goes element by element, which is the order of such a walk.
    if (!found || rel.compare(found->lexically_relative(work)) > 0) found = it->path();
  }
  return found;
}

struct Download {
  fs::path file;
  std::int64_t written = 0;
};

Result<Download> downloadInstaller(const Cancel& cancel, const fs::path& work, const DriverProgress& progress,
                                   const std::string& url, const std::string& domain) {
  progress(DriverStep::download, 0, 0);
  auto got = net::defaultClient().get(cancel, url, {{"User-Agent", kDownloadUserAgent}});
  // The transfer error is kept inside the wrapped one, so its cause stays findable.
  if (!got) return fail(Error::wrap(setupmsg::downloadFailed(got.error()), got.error()));
  std::unique_ptr<net::Response> resp = std::move(*got);  // closed on every way out
  if (resp->status() != 200) return fail(setupmsg::downloadStatus(domain, resp->status()));
  auto parts = net::parseURL(resp->url());
  // An address that does not parse gives an empty host, which hostInDomain rejects.
  std::string host = parts ? lowerASCII(parts->host) : std::string();
  if (!hostInDomain(host, lowerASCII(domain))) return fail(setupmsg::unexpectedHost(host));

  Download d{work / kInstallerName, 0};
  std::FILE* f = platform::openFile(d.file, "wb");
  if (!f) return fail("create " + platform::utf8(d.file) + ": " + std::strerror(errno));
  // FilePtr owns the handle, so each early return below closes the file.
  FilePtr file(f);
  auto length = resp->contentLength();
  std::vector<char> buf(kChunk);
  for (;;) {
    auto n = resp->read(buf.data(), buf.size());
    if (!n) return fail(Error::wrap(setupmsg::downloadBroken(n.error()), n.error()));
    if (*n == 0) break;
    if (std::fwrite(buf.data(), 1, *n, f) != *n)
      return fail("write " + platform::utf8(d.file) + ": " + std::strerror(errno));
    d.written += static_cast<std::int64_t>(*n);
    // The percent is given only when a positive length was announced: 1 MiB written of 4 MiB gives
    // 25. Otherwise the percent is -1 and the byte count is sent alone.
    progress(DriverStep::download, length && *length > 0 ? d.written * 100 / *length : -1, d.written);
  }
  // release() hands the handle over, so fclose runs once and a failure that it reports for
  // buffered writes is returned.
  if (std::fclose(file.release()) != 0) return fail("write " + platform::utf8(d.file) + ": " + std::strerror(errno));
  return d;
}

}  // namespace

std::string PowerShellRun::said() const {
  // Uses the output when there is any, or when the run succeeded; otherwise it falls back to the
  // failure's text.
  if (!output.empty() || !failure) return output;
  return failure->text();
}

PowerShellRun powershell(const Cancel& cancel, const std::string& command) {
  // -NoProfile and -NonInteractive keep the user's profile and prompts out of the run, and Bypass
  // lets the inline command run under any execution policy.
  ToolRun r = runSystemTool(
      kPowerShell, {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", command}, cancel);
  return PowerShellRun{std::move(r.output), std::move(r.failure)};
}

// Wraps the text in single quotes and doubles each apostrophe, so "it's" becomes 'it''s'.
// PowerShell also treats the four curly quotes as single quotes, so each one is written twice in
// the same way.
std::string psQuote(std::string_view text) {
  std::string out = "'";
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '\'') {
      out += '\'';
      continue;
    }
    // ‘ ’ ‚ ‛ are U+2018..U+201B: E2 80 98..9B in UTF-8.
    if (static_cast<unsigned char>(text[i]) == 0xE2 && i + 2 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0x80 && static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      std::string_view q = text.substr(i, 3);
      out.append(q.substr(1));
      out.append(q);
      i += 2;
    }
  }
  return out + "'";
}

// With domain "dom", the host "a.dom" passes, but "adom" fails because the character before the
// suffix is not a dot. An empty host or domain always fails.
bool hostInDomain(std::string_view host, std::string_view domain) {
  if (domain.empty() || host.empty()) return false;
  if (host == domain) return true;
  return host.size() > domain.size() + 1 && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

// An answering daemon means running. Otherwise sc.exe output naming a service means it exists but
// is stopped. A failed query or any other output counts as missing.
AppleState appleServiceState(const DriverOptions& opts) {
  if (usbmuxdUp()) return AppleState::running;
  ToolRun r = runSystemTool("sc.exe", {"query", kAppleServiceName}, Cancel().withTimeout(opts.scLimit));
  if (!r.failure && contains(r.output, "SERVICE_NAME")) return AppleState::stopped;
  return AppleState::missing;
}

Status startAppleService(const Cancel& cancel, const DriverOptions& opts) {
  // The outer PowerShell starts a hidden elevated PowerShell that sets the service to start
  // automatically and starts it, and -Wait holds until that process ends.
  std::string command = "Start-Process -FilePath " + systemProgramLiteral(kPowerShell) +
                        " -ArgumentList @('-NoProfile','-Command',\"Set-Service -Name '" + kAppleServiceName +
                        "' -StartupType Automatic; Start-Service -Name '" + kAppleServiceName +
                        "'\") -Verb RunAs -WindowStyle Hidden -Wait";
  PowerShellRun ps = powershell(cancel, command);
  if (ps.failure) return fail(setupmsg::serviceStartFailed(ps.said()));
  // The service counts as started only once the daemon answers; a cancellation returns its own
  // error.
  auto up = waitForDaemon(cancel, opts.startWait, opts.startEvery);
  if (!up) return fail(up.error());
  if (!*up) return fail(setupmsg::kServiceDidNotStart);
  return {};
}

Status installAppleDriver(const Cancel& cancel, const fs::path& dataDir, const DriverProgress& progress,
                          const DriverOptions& opts) {
  const std::string url = opts.installerURL.empty() ? settings::kAppleInstallerURL : opts.installerURL;
  const std::string domain = opts.domain.empty() ? settings::kAppleDomain : opts.domain;
  const fs::path work = dataDir / "apple";
  std::error_code ec;
  // Wiping an earlier attempt's folder means findDriverPackage sees only what this run unpacks.
  fs::remove_all(work, ec);
  fs::create_directories(work, ec);
  if (ec) return fail("create " + platform::utf8(work) + ": " + ec.message());
  fs::permissions(work,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  ec);

  auto dl = downloadInstaller(cancel, work, progress, url, domain);
  if (!dl) return fail(dl.error());
  const std::int64_t written = dl->written;
  const std::string installer = platform::utf8(dl->file);

  progress(DriverStep::verify, -1, written);
  // The check prints the status and the signer subject joined by '|'. Only output that begins
  // "Valid|" and has the expected organisation in the subject is accepted, and a rejected file is
  // deleted before the error.
  PowerShellRun sig = powershell(cancel, "$s = Get-AuthenticodeSignature -LiteralPath " + psQuote(installer) +
                                             "; Write-Output ($s.Status.ToString() + '|' + "
                                             "$s.SignerCertificate.Subject)");
  if (sig.failure) return fail(setupmsg::signatureCheckFailed(sig.said()));
  if (!sig.output.starts_with("Valid|") || !contains(sig.output, "O=Apple Inc.")) {
    fs::remove(dl->file, ec);
    return fail(setupmsg::notApplesSignature(sig.output));
  }

  progress(DriverStep::extract, -1, written);
  {
    platform::ChildLaunch launch;
    launch.program = dl->file;
    launch.args = {"/extract"};
    launch.workDir = work;
    launch.outLimit = launch.errLimit = kOutputLimit;
    // Whatever the installer says, what counts is the package it leaves behind.
    (void)ipatool::runChild(launch, cancel.withTimeout(opts.extractLimit));
  }
  // Only the caller's Cancel is checked here; if just the extraction limit runs out, the package
  // search still goes on.
  if (auto e = cancel.error()) return fail(*e);

  std::optional<fs::path> package = findDriverPackage(work);
  progress(DriverStep::install, -1, written);
  if (package) {
    // The path is double-quoted and then quoted for PowerShell, so a path with spaces reaches
    // msiexec as one argument. /qn installs without a window, and -PassThru lets the exit code be
    // printed.
    PowerShellRun msi =
        powershell(cancel, "$p = Start-Process -FilePath " + systemProgramLiteral("msiexec.exe") +
                               " -ArgumentList @('/i', " + psQuote("\"" + platform::utf8(*package) + "\"") +
                               ", '/qn', '/norestart') -Verb RunAs -Wait -PassThru; Write-Output "
                               "$p.ExitCode");
    if (msi.failure) {
      // A declined elevation prompt is recognised by either of two words in the lowercased output
      // and reported as a refusal rather than as an msiexec failure.
      std::string said = lowerUnicode(msi.output);
      if (contains(said, "canceled") || contains(said, "отменена")) return fail(setupmsg::kElevationRefused);
      return fail(setupmsg::msiexecFailed(msi.said()));
    }
    // Besides 0, two other exit codes count as success. Any other printed value, an empty one
    // included, fails with that value.
    if (msi.output != "0" && msi.output != "3010" && msi.output != "1641")
      return fail(setupmsg::driverExitCode(msi.output));
  } else {
    // No package inside: the installer installs what it brings itself, with its own window.
    PowerShellRun run = powershell(cancel, "$p = Start-Process -FilePath " + psQuote(installer) +
                                               " -Verb RunAs -Wait -PassThru; Write-Output $p.ExitCode");
    // No exit code is checked on this path: only a failed PowerShell run counts.
    if (run.failure) return fail(setupmsg::installerFailed(run.said()));
  }

  progress(DriverStep::service, -1, written);
  (void)powershell(cancel,
                   std::string("Start-Service -Name '") + kAppleServiceName + "' -ErrorAction SilentlyContinue");
  // The start attempt above ignores its result; this wait for the daemon decides.
  auto up = waitForDaemon(cancel, opts.serviceWait, opts.serviceEvery);
  if (!up) return fail(up.error());
  if (!*up) return fail(setupmsg::kDriverServiceDidNotStart);
  // Removed only on success. A failure leaves the folder, and the next attempt wipes it first.
  fs::remove_all(work, ec);
  return {};
}

AppleOps windowsAppleOps(DriverOptions opts) {
  AppleOps ops;
  // Each operation captures its own copy of opts.
  ops.state = [opts] { return appleServiceState(opts); };
  ops.install = [opts](const Cancel& c, const fs::path& dataDir, const DriverProgress& p) {
    return installAppleDriver(c, dataDir, p, opts);
  };
  ops.start = [opts](const Cancel& c) { return startAppleService(c, opts); };
  return ops;
}

}  // namespace kelvane::setup
