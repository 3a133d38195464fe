// Putting the downloaded executable in place of the running one, and the traces of that swap:
// the old file kept aside under ".old" until the new process removes it, and the restart's
// environment.
#include <thread>

#include "core/log.h"
#include "core/update_errors.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "service/update.h"

namespace kelvane::service {

namespace fs = std::filesystem;

// Appends to the whole file name rather than replacing an extension, so "Kelvane.exe" becomes
// "Kelvane.exe.old" and "kelvane-linux-x86_64" becomes "kelvane-linux-x86_64.old".
fs::path withSuffix(const fs::path& exe, std::string_view suffix) {
  fs::path p = exe;
  p += platform::u8path(suffix);
  return p;
}

// Two renames: the running file goes aside to ".old", then the fresh file takes its name. If the
// second rename fails, the old file is moved back. Either failure comes back as updateNoAccess,
// and the system's message goes only to the log.
Status swapExe(const fs::path& exe, const fs::path& fresh) {
  const fs::path old = withSuffix(exe, ".old");
  std::error_code ec;
  // A ".old" left by an earlier swap is cleared first, and any error here is ignored.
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

// Also returns true when there was no ".old" at all. It gives up as soon as one more wait would
// pass the deadline, so it never sleeps beyond `limit`.
bool removeOldExe(const fs::path& exe, std::chrono::milliseconds limit, std::chrono::milliseconds every) {
  const fs::path old = withSuffix(exe, ".old");
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::error_code ec;
    fs::remove(old, ec);
    // symlink_status counts a link named ".old" as present even when its target is gone.
    if (!fs::exists(fs::symlink_status(old, ec))) return true;
    if (std::chrono::steady_clock::now() + every > until) return false;
    std::this_thread::sleep_for(every);
  }
}

std::optional<fs::path> runningExecutable() {
  auto own = platform::ownExecutable();
  if (!own) return std::nullopt;
  std::error_code ec;
  fs::path resolved = fs::canonical(*own, ec);
  // When the path cannot be resolved, the unresolved one is used rather than none.
  return ec ? *own : resolved;
}

void removeOwnOldExe() {
  if (auto exe = runningExecutable()) removeOldExe(*exe);
}

// Old KELVANE_UPDATED entries are dropped first, so the started process sees exactly one, and it
// is set to 1.
std::vector<std::string> restartEnvironment(std::vector<std::string> current) {
  std::erase_if(current, [](const std::string& e) { return e.starts_with("KELVANE_UPDATED="); });
  current.emplace_back("KELVANE_UPDATED=1");
  return current;
}

}  // namespace kelvane::service
