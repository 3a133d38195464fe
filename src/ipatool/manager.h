// The ipatool executable the program uses: where a usable copy is, whether it is the
// program's own managed copy in the data folder's "tools", its version, and installing the
// release the steering chooses after checking its SHA-256 digest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/cancel.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/tool_locks.h"
#include "ipatool/release.h"
#include "ipatool/tool_build.h"

namespace kelvane::ipatool {

// True when the path exists and is not a folder.
bool isFile(const std::filesystem::path& path);

class Ipatool {
 public:
  // (bytes received so far, the asset's announced size)
  using Progress = std::function<void(std::int64_t done, std::int64_t total)>;

  // `programDir` is the folder of the program's own executable (nothing: not known).
  Ipatool(std::filesystem::path dataDir, std::optional<std::filesystem::path> programDir,
          ToolBuild build = hostBuild());
  explicit Ipatool(std::filesystem::path dataDir);

  const std::filesystem::path dataDir;
  std::filesystem::path toolsDir() const { return dataDir / "tools"; }
  std::filesystem::path profilesDir() const { return dataDir / "profiles"; }
  std::filesystem::path managedPath() const { return toolsDir() / build_.managedName(); }
  const ToolBuild& build() const { return build_; }

  // A usable executable, or empty: "ipatool" (".exe" on Windows) or the first "ipatool-*"
  // build in the program's folder, "tools", the program's "bin" folder; then the search path.
  std::string locate() const;
  // True when an executable is known; a vanished one is looked for again.
  bool ready() EXCLUDES(mu);
  // The executable in use (empty while none is known).
  std::string path() EXCLUDES(mu);
  // True when the executable in use is the managed copy in toolsDir().
  bool managed() EXCLUDES(mu);
  // What "--version" prints (untrimmed; whatever came before it was killed after 30 s),
  // or empty without an executable. Remembers the version for knownVersion().
  std::string version(const Cancel& cancel = Cancel()) EXCLUDES(mu);
  // The three-number version of the executable in use as version() last read it; empty when it
  // was never read or the executable changed since. Runs nothing, for the state document.
  std::string knownVersion() EXCLUDES(mu);

  // Which release fetch() and the update loop install: the build settings' steering until a
  // signed catalog brings its own.
  void setSteering(Steering s) EXCLUDES(mu);
  Steering steering() EXCLUDES(mu);

  // Downloads the chosen release's build for this system, checks its digest, installs it as
  // the managed executable and returns the release tag (e.g. "v2.1.4"). With `turns`, the swap
  // itself waits until no ipatool runs and holds the executable alone while it happens; the
  // download before it holds nothing.
  [[nodiscard]] Result<std::string> fetch(const Cancel& cancel, const Progress& progress = {},
                                          ToolLocks* turns = nullptr) EXCLUDES(mu);

  // The passphrase of the profiles' ipatool keychains ("keychain.key" in the data folder);
  // a new one, when it cannot be read, makes every profile sign in again.
  [[nodiscard]] Result<std::string> passphrase();
  // Called (without any lock of the caller's held) when a damaged "keychain.key" was replaced
  // and sessions went with it: the user is told why every profile is signed out. Set once
  // before any operation runs.
  std::function<void()> onKeyReplaced;

 private:
  [[nodiscard]] Status install(const std::filesystem::path& archive);

  Mutex mu;
  std::string exe GUARDED_BY(mu);
  std::string versionOf_ GUARDED_BY(mu);  // the executable version_ was read from
  std::string version_ GUARDED_BY(mu);
  Steering steering_ GUARDED_BY(mu) = steeringFromSettings();
  std::optional<std::filesystem::path> programDir_;
  ToolBuild build_;
};

// The release the steering chooses: the pinned tag, else the newest release not avoided.
[[nodiscard]] Result<GhRelease> chosenRelease(const Cancel& cancel, const Steering& steering);

}  // namespace kelvane::ipatool
