/*
 * Finds the ipatool executable and remembers it and its version. locate searches without a lock.
 * ready stores its result in exe under mu and searches again only when that path is empty or no
 * longer a file. version runs the current executable and records the version together with the
 * path it ran. knownVersion returns that version only while exe is still that path.
 */
#include "ipatool/manager.h"

#include <algorithm>
#include <vector>

#include "ipatool/child_run.h"
#include "ipatool/version.h"
#include "platform/process.h"
#include "platform/platform.h"

namespace kelvane::ipatool {

namespace fs = std::filesystem;

bool isFile(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  // A status error counts as no file; links are followed.
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

namespace {
std::optional<fs::path> ownFolder() {
  if (auto exe = platform::ownExecutable()) return exe->parent_path();
  return std::nullopt;
}
}  // namespace

Ipatool::Ipatool(fs::path dataDir, std::optional<fs::path> programDir, ToolBuild build)
    : dataDir(std::move(dataDir)), programDir_(std::move(programDir)), build_(std::move(build)) {}

Ipatool::Ipatool(fs::path dataDir) : Ipatool(std::move(dataDir), ownFolder()) {}

std::string Ipatool::locate() const {
  std::vector<fs::path> folders;
  if (programDir_) folders.push_back(*programDir_);
  folders.push_back(toolsDir());
  if (programDir_) folders.push_back(*programDir_ / "bin");

  for (const auto& dir : folders) {
    // In each folder the exact managed name wins over any "ipatool-" build. An earlier folder's
    // build still wins over a later folder's managed name.
    if (isFile(dir / build_.managedName())) return platform::utf8(dir / build_.managedName());
    std::vector<std::string> names;
    std::error_code ec;
    // A folder that cannot be listed yields no names and the search moves on.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = platform::utf8(it->path().filename());
      if (name.rfind("ipatool-", 0) == 0) names.push_back(std::move(name));
    }
    // Sorting makes the pick the byte-wise first name, whatever order the directory lists.
    std::sort(names.begin(), names.end());
    // Release archives and checksum files lying next to a build are never taken.
    for (const auto& name : names)
      if (build_.isExecutableName(name) && isFile(dir / name)) return platform::utf8(dir / platform::u8path(name));
  }
  if (auto onPath = platform::findOnPath(build_.managedName())) return platform::utf8(*onPath);
  return "";
}

bool Ipatool::ready() {
  MutexLock lock(mu);
  // A working executable is kept even when a copy turns up in an earlier folder.
  if (exe.empty() || !isFile(platform::u8path(exe))) exe = locate();
  return !exe.empty();
}

std::string Ipatool::path() {
  MutexLock lock(mu);
  return exe;
}

bool Ipatool::managed() {
  MutexLock lock(mu);
  return !exe.empty() && platform::u8path(exe).parent_path() == toolsDir();
}

std::string Ipatool::version(const Cancel& cancel) {
  if (!ready()) return "";
  platform::ChildLaunch launch;
  // The path is copied under the lock and the run happens without it, so other calls are not
  // blocked for up to 30 s.
  const std::string program = path();
  launch.program = platform::u8path(program);
  launch.args = {"--version"};
  launch.outLimit = 64 << 10;
  launch.errLimit = 64 << 10;
  std::string out = runChild(launch, cancel.withTimeout(std::chrono::seconds(30))).output.out;
  MutexLock lock(mu);
  // This records the program actually run; if exe changed meanwhile, knownVersion returns empty.
  versionOf_ = program;
  version_ = versionIn(out);
  return out;
}

std::string Ipatool::knownVersion() {
  MutexLock lock(mu);
  return !exe.empty() && versionOf_ == exe ? version_ : std::string();
}

void Ipatool::setSteering(Steering s) {
  MutexLock lock(mu);
  steering_ = std::move(s);
}

Steering Ipatool::steering() {
  MutexLock lock(mu);
  return steering_;
}

}  // namespace kelvane::ipatool
