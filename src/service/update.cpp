/*
 * Offers, downloads and installs a newer release of the program. useRelease records a signed
 * release and, when this system has a build, what to fetch. startUpdate refuses while jobs or an
 * installation run, then hands the download to a worker. work downloads to "<exe>.new" while
 * hashing, swaps it in, and sets the stage to "restart" or records a friendly error. startNewExe
 * then launches the swapped file with KELVANE_UPDATED=1. upd_, release_, installable_ and swapped_
 * are shared with callers and read or written only under app_.mu.
 */
#include "service/update.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/messages.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/update_errors.h"
#include "core/version_compare.h"
#include "kelvane_version.h"
#include "net/http_client.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/start_program.h"

namespace kelvane::service {

namespace fs = std::filesystem;

namespace {

// The read buffer: 256 KiB per read call.
constexpr std::size_t kChunk = 256 << 10;
constexpr std::string_view kWindowsName = "Kelvane.exe";
// installableFor builds the Linux download address by putting this name in place of the Windows
// one at the end of the URL.
constexpr std::string_view kLinuxName = "kelvane-linux-x86_64";

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Accepts both letter cases, as does the final digest comparison.
bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A member that must be a string when present.
Status readText(const nlohmann::json& doc, const char* key, std::string& out) {
  // A null member counts as absent and leaves `out` unchanged.
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(std::string("release member \"") + key + "\" is not a string");
  out = it->get<std::string>();
  return {};
}

}  // namespace

// Checks only member types. Absent members keep the Release defaults, and whether the hashes are
// well formed is judged later by isSHA256Hex.
Result<Release> decodeRelease(std::string_view payload) {
  auto doc = nlohmann::json::parse(payload, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("the release is not a JSON object");
  Release r;
  // Must be a JSON integer: 1.5 or "17" is rejected.
  if (auto at = doc.find("at"); at != doc.end() && !at->is_null()) {
    if (!at->is_number_integer()) return fail("release member \"at\" is not an integer");
    r.At = at->get<std::int64_t>();
  }
  for (auto [key, out] : {std::pair{"version", &r.Version}, std::pair{"windows_sha256", &r.WindowsSHA256},
                          std::pair{"linux_sha256", &r.LinuxSHA256}})
    if (auto s = readText(doc, key, *out); !s) return std::unexpected(s.error());
  return r;
}

// Keys come out in a fixed order: version, auto, stage, pct, error. Stage and error are left out
// when empty, while pct is always present.
nlohmann::ordered_json updateStateJSON(const UpdateState& s) {
  nlohmann::ordered_json o{{"version", s.Version}, {"auto", s.Auto}};
  if (!s.Stage.empty()) o["stage"] = s.Stage;
  o["pct"] = s.Pct;
  if (!s.Error.empty()) o["error"] = s.Error;
  return o;
}

// Exactly 64 hex digits of either case; 63 digits, or one "g" among 64, fail.
bool isSHA256Hex(std::string_view text) { return text.size() == 64 && std::all_of(text.begin(), text.end(), isHexDigit); }

std::optional<Installable> installableFor(const Release& r, std::string_view downloadURL, std::string_view os,
                                          std::string_view arch) {
  if (downloadURL.empty()) return std::nullopt;
  if (os == "windows") {
    if (!isSHA256Hex(r.WindowsSHA256)) return std::nullopt;
    return Installable{std::string(downloadURL), r.WindowsSHA256};
  }
  // The Linux build sits beside the Windows one; other systems and CPUs have none.
  if (os != "linux" || arch != "amd64" || !isSHA256Hex(r.LinuxSHA256) || !downloadURL.ends_with(kWindowsName))
    return std::nullopt;
  std::string url(downloadURL.substr(0, downloadURL.size() - kWindowsName.size()));
  url += kLinuxName;
  return Installable{std::move(url), r.LinuxSHA256};
}

fs::path withSuffix(const fs::path& exe, std::string_view suffix) {
  fs::path p = exe;
  p += platform::u8path(suffix);
  return p;
}

// One download through one client. The body is streamed into `file` while SHA-256 is computed,
// with at most kMaxExecutable bytes accepted. Failing to create the file gives updateNoAccess, and
// a wrong size or hash gives updateMismatch.
Status fetchOnce(const net::HttpClient& client, const Cancel& cancel, const std::string& url,
                 const std::string& userAgent, const fs::path& file, std::string_view sha256,
                 const PercentFunc& progress) {
  auto resp = client.get(cancel, url, {{"User-Agent", userAgent}});
  if (!resp) return std::unexpected(resp.error());
  if ((*resp)->status() != 200) return fail("HTTP " + std::to_string((*resp)->status()));

  // "wb" truncates, so a retry starts from an empty file. The 0755 mode lets the swapped-in file
  // run on Linux.
  std::unique_ptr<std::FILE, FileClose> out(platform::openFile(file, "wb"));
  std::error_code ec;
  if (out) fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec, ec);
  if (!out || ec) {
    logLine("update: create " + platform::utf8(file) + ": " + (ec ? ec.message() : "cannot open for writing"));
    return fail(kelvane::errors::updateNoAccess);
  }

  std::unique_ptr<EVP_MD_CTX, DigestFree> sha(EVP_MD_CTX_new());
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) return fail("sha256: cannot start");
  // Progress is only reported when the server announces a positive length.
  const std::optional<std::int64_t> length = (*resp)->contentLength();
  std::string chunk(kChunk, '\0');
  std::int64_t done = 0;
  int lastPct = -1;
  // One byte past the limit tells an oversized answer from one of exactly 256 MiB.
  while (done <= kMaxExecutable) {
    // Room never passes one byte beyond the limit. With done at kMaxExecutable - 10, room is 11;
    // reading all 11 makes done exceed the limit and ends the loop.
    const auto room = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, kMaxExecutable + 1 - done));
    auto n = (*resp)->read(chunk.data(), room);
    if (!n) return std::unexpected(n.error());
    // A read of zero bytes marks the end of the body.
    if (*n == 0) break;
    if (std::fwrite(chunk.data(), 1, *n, out.get()) != *n)
      return fail("write " + platform::utf8(file) + ": write failed");
    EVP_DigestUpdate(sha.get(), chunk.data(), *n);
    done += static_cast<std::int64_t>(*n);
    if (progress && length && *length > 0) {
      // Capped at 100 in case the body runs past the announced length, and reported only when it
      // changes.
      int pct = static_cast<int>(std::min<std::int64_t>(done * 100 / *length, 100));
      if (pct != lastPct) progress(pct);
      lastPct = pct;
    }
  }
  // Drops the response without draining what is left of it.
  resp->reset();  // an oversized answer is not read any further
  // release() hands the file to fclose exactly once. Checking its result catches a write that
  // fails only when buffers flush.
  if (std::fclose(out.release()) != 0) return fail("write " + platform::utf8(file) + ": close failed");
  if (done > kMaxExecutable) return fail(kelvane::errors::updateMismatch);

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_DigestFinal_ex(sha.get(), md, &mdLen);
  // The digest is rendered as lower-case hex and compared ignoring case, so an upper-case hash in
  // the release still matches.
  if (!iequalsASCII(hexLower(std::string_view(reinterpret_cast<const char*>(md), mdLen)), sha256))
    return fail(kelvane::errors::updateMismatch);
  return {};
}

// Tries each client in turn. A hash mismatch or a local file problem stops at once, since another
// route would not change it. Other failures are logged and the next client is tried, and when all
// fail the result is updateUnreachable. The percentage can start again from 0 on a retry.
Status fetchVerified(const std::vector<const net::HttpClient*>& clients, const Cancel& cancel,
                     const std::string& url, const std::string& userAgent, const fs::path& file,
                     std::string_view sha256, const PercentFunc& progress) {
  for (const net::HttpClient* client : clients) {
    auto st = fetchOnce(*client, cancel, url, userAgent, file, sha256, progress);
    if (st) return st;
    if (st.error().is(kelvane::errors::updateMismatch) || st.error().is(kelvane::errors::updateNoAccess)) return st;
    logLine("update download: " + st.error().text());
  }
  return fail(kelvane::errors::updateUnreachable);
}

Status swapExe(const fs::path& exe, const fs::path& fresh) {
  const fs::path old = withSuffix(exe, ".old");
  std::error_code ec;
  fs::remove(old, ec);
  fs::rename(exe, old, ec);
  if (ec) {
    logLine("update: rename " + platform::utf8(exe) + ": " + ec.message());
    return fail(kelvane::errors::updateNoAccess);
  }
  fs::rename(fresh, exe, ec);
  if (!ec) return {};
  std::error_code back;
  fs::rename(old, exe, back);
  if (back) logLine("update: the old exe stays at " + platform::utf8(old) + ": " + back.message());
  logLine("update: rename " + platform::utf8(fresh) + ": " + ec.message());
  return fail(kelvane::errors::updateNoAccess);
}

bool removeOldExe(const fs::path& exe, std::chrono::milliseconds limit, std::chrono::milliseconds every) {
  const fs::path old = withSuffix(exe, ".old");
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::error_code ec;
    fs::remove(old, ec);
    if (!fs::exists(fs::symlink_status(old, ec))) return true;
    if (std::chrono::steady_clock::now() + every > until) return false;
    std::this_thread::sleep_for(every);
  }
}

std::vector<std::string> restartEnvironment(std::vector<std::string> current) {
  std::erase_if(current, [](const std::string& e) { return e.starts_with("KELVANE_UPDATED="); });
  current.emplace_back("KELVANE_UPDATED=1");
  return current;
}

namespace {
// The program is busy: a job not done, or an installation running. The caller holds mu.
bool busyLocked(const App& app) {
  if (app.installing) return true;
  for (const auto& j : app.jobs)
    if (!j->Done) return true;
  return false;
}

// The running executable with its links resolved.
std::optional<fs::path> runningExecutable() {
  auto own = platform::ownExecutable();
  if (!own) return std::nullopt;
  std::error_code ec;
  fs::path resolved = fs::canonical(*own, ec);
  return ec ? *own : resolved;
}
}  // namespace

void removeOwnOldExe() {
  if (auto exe = runningExecutable()) removeOldExe(*exe);
}

UpdaterOptions programUpdaterOptions() {
  UpdaterOptions o;
  o.downloadURL = settings::fromEnv("KELVANE_UPDATE_URL", settings::kUpdateURL);
  o.version = KELVANE_VERSION;
  o.os = platform::name();
  o.arch = platform::arch();
  return o;
}

Updater::Updater(App& app, UpdaterOptions options) : app_(app), options_(std::move(options)) {}

Updater::~Updater() { worker_.wait(); }

// Ignored without a download URL, for a version that is not newer, while an update is under way,
// or when the Windows hash is malformed. The Windows hash is checked on every system.
void Updater::useRelease(const Release& r) {
  std::lock_guard lock(app_.mu);
  if (options_.downloadURL.empty()) return;
  if (!newerVersion(r.Version, options_.version)) return;
  // A non-empty stage means a download or a pending restart, which a later release must not
  // replace.
  if (!upd_.Stage.empty()) return;
  if (!isSHA256Hex(r.WindowsSHA256)) return;
  release_ = r;
  installable_ = installableFor(r, options_.downloadURL, options_.os, options_.arch);
  upd_.Version = r.Version;
  // Without a build for this system the page offers only the site.
  upd_.Auto = installable_.has_value();
}

std::optional<UpdateState> Updater::updateStatus() {
  std::lock_guard lock(app_.mu);
  if (upd_.Version.empty()) return std::nullopt;
  return upd_;
}

// A second call while a stage is set succeeds without starting another worker. The Installable is
// copied under the lock, so the worker never reads shared state unlocked.
Status Updater::startUpdate() {
  Installable what;
  {
    std::lock_guard lock(app_.mu);
    if (!release_ || !installable_) return fail(kelvane::errors::updateNotFound);
    if (!upd_.Stage.empty()) return {};
    if (busyLocked(app_)) return fail(kelvane::errors::updateBusy);
    upd_.Stage = "download";
    upd_.Pct = 0;
    upd_.Error.clear();
    what = *installable_;
  }
  worker_.start([this, what = std::move(what)] { work(what); });
  return {};
}

void Updater::work(Installable what) {
  fs::path exe = options_.exe;
  Status st;
  // An empty exe option means the running executable.
  if (exe.empty()) exe = runningExecutable().value_or(fs::path());
  if (exe.empty()) {
    logLine("update: the running executable cannot be found");
    st = fail(kelvane::errors::updateNoAccess);
  } else {
    // The new file sits beside the executable, so swapExe renames within one directory.
    const fs::path fresh = withSuffix(exe, ".new");
    net::HttpClient direct;  // no proxy function: never through a proxy
    std::vector<const net::HttpClient*> clients = options_.clients;
    // By default the shared client goes first and a direct connection second.
    if (clients.empty()) clients = {&net::defaultClient(), &direct};
    auto progress = [this](int pct) {
      std::lock_guard lock(app_.mu);
      upd_.Pct = pct;
    };
    // One deadline covers all attempts together.
    st = fetchVerified(clients, Cancel().withTimeout(options_.downloadLimit), what.url, "Kelvane/" + options_.version,
                       fresh, what.sha256, progress);
    if (st) st = swapExe(exe, fresh);
    std::error_code ec;
    // Removed on every path; after a successful swap it is already gone and the error is ignored.
    fs::remove(fresh, ec);
  }
  if (!st) logLine("update: " + st.error().text());
  std::lock_guard lock(app_.mu);
  // Clearing the stage lets startUpdate be called again after a failure.
  if (!st) {
    upd_.Stage.clear();
    upd_.Error = friendly(st.error());
    return;
  }
  // Kept for startNewExe, which reads it under the lock and then starts the process without
  // holding it.
  swapped_ = exe;
  upd_.Stage = "restart";
}

bool Updater::restartWanted() {
  std::lock_guard lock(app_.mu);
  return upd_.Stage == "restart";
}

Status Updater::startNewExe() {
  fs::path exe;
  {
    std::lock_guard lock(app_.mu);
    exe = swapped_;
  }
  if (exe.empty()) return fail("no new executable is in place");
  auto started = platform::startProgram(exe, restartEnvironment(platform::environment()));
  if (!started) return fail(started.error());
  return {};
}

}  // namespace kelvane::service
