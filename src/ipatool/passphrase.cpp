// The keychain passphrase that every profile's ipatool keychain is locked with. It is made
// once, kept protected for this user, and reaches ipatool only as a command-line argument:
// never a log line, an error text or the state document.
#include "core/files.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/mutex.h"
#include "core/text.h"
#include "ipatool/manager.h"
#include "platform/platform.h"
#include "platform/secrets.h"

namespace kelvane::ipatool {

namespace fs = std::filesystem;

namespace {
constexpr std::uintmax_t kMaxKeyFile = 64 << 10;

Mutex keyMu;  // one passphrase is made even when two runs start at once
}  // namespace

Result<std::string> Ipatool::passphrase() {
  MutexLock lock(keyMu);
  fs::path keyFile = dataDir / "keychain.key";
  // Only a missing file or one that can never be opened is replaced. One that cannot be read
  // or unprotected just now (another program holds it, DPAPI is not available yet) fails this
  // operation and keeps every profile's sign-in for the next one.
  auto unreadable = [](const std::string& why) {
    return fail(Error::ofKind(errors::keyUnreadable, "keychain.key: " + why));
  };
  std::error_code ec;
  auto status = fs::status(keyFile, ec);
  if (ec && status.type() != fs::file_type::not_found) return unreadable(ec.message());
  const bool existed = status.type() != fs::file_type::not_found;
  if (existed) {
    auto size = fs::file_size(keyFile, ec);
    bool oversized = !ec && size > kMaxKeyFile;
    if (!oversized) {
      auto stored = readFileLimited(keyFile, kMaxKeyFile);
      if (!stored) return unreadable(stored.error().text());
      auto plain = platform::unprotectSecret(*stored);
      if (plain && !plain->empty()) return *plain;
      if (!plain && !plain.error().damaged) return unreadable(plain.error().text);
    }
  }

  // A new passphrase makes every existing keychain useless: remove them, so that each profile
  // simply signs in again instead of failing on a keychain it cannot open.
  ec.clear();
  bool dropped = false;
  for (fs::directory_iterator it(profilesDir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (fs::remove_all(it->path() / ".ipatool", ignored) > 0) dropped = true;
  }

  unsigned char raw[24];
  if (!platform::randomBytes(raw, sizeof raw)) return fail("random source unavailable");
  std::string pass = hexLower(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  auto sealed = platform::protectSecret(pass);
  if (!sealed) return fail(sealed.error().text);
  if (auto made = makePrivateDir(dataDir); !made) return std::unexpected(made.error());
  // The sessions are gone already; the operation fails with the reason, and the next one makes
  // a key again.
  if (auto written = writeFileAtomic(keyFile, *sealed, kPrivateFile); !written)
    return fail(Error::wrap(datamsg::notSaved(written.error()), written.error()));
  if (existed) logLine("keychain.key: damaged, replaced" + std::string(dropped ? "; every session removed" : ""));
  if (existed && dropped && onKeyReplaced) onKeyReplaced();
  return pass;
}

}  // namespace kelvane::ipatool
