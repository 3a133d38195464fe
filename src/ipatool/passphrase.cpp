// The keychain passphrase that every profile's ipatool keychain is locked with. It is made
// once, kept protected for this user, and reaches ipatool only as a command-line argument:
// never a log line, an error text or the state document.
#include "core/files.h"
#include "core/text.h"
#include "ipatool/manager.h"
#include "platform/platform.h"
#include "platform/secrets.h"

namespace kelvane {

namespace {
constexpr std::uintmax_t kMaxKeyFile = 64 << 10;

std::mutex keyMu;  // one passphrase is made even when two runs start at once
}  // namespace

Result<std::string> Ipatool::passphrase() {
  std::lock_guard lock(keyMu);
  fs::path keyFile = dataDir / "keychain.key";
  if (auto stored = readFileLimited(keyFile, kMaxKeyFile)) {
    if (auto plain = platform::unprotectSecret(*stored); plain && !plain->empty()) return *plain;
  }

  // A new passphrase makes every existing keychain useless: remove them, so that each profile
  // simply signs in again instead of failing on a keychain it cannot open.
  std::error_code ec;
  for (fs::directory_iterator it(profilesDir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    fs::remove_all(it->path() / ".ipatool", ignored);
  }

  unsigned char raw[24];
  if (!platform::randomBytes(raw, sizeof raw)) return fail("random source unavailable");
  std::string pass = hexLower(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  auto sealed = platform::protectSecret(pass);
  if (!sealed) return fail(sealed.error());
  if (auto made = makePrivateDir(dataDir); !made) return std::unexpected(made.error());
  if (auto written = writeFileAtomic(keyFile, *sealed, kPrivateFile); !written) return std::unexpected(written.error());
  return pass;
}

}  // namespace kelvane
