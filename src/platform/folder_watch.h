// Notice of changes inside one folder, so that a listing which is asked for every second can
// be kept until something in the folder changed instead of being read again each time.
#pragma once

#include <filesystem>
#include <memory>

namespace kelvane::platform {

class FolderWatch {
 public:
  virtual ~FolderWatch() = default;
  // True when something in the folder may have changed since the previous call (or since the
  // watch was made): an entry added, removed or renamed, or a file in it written, truncated or
  // given other times. Cheap: it never reads the folder. Subfolders' contents are not watched.
  [[nodiscard]] virtual bool changed() = 0;
  // False once the watch no longer sees the folder (it was removed or moved away); a new watch
  // has to be made then.
  [[nodiscard]] virtual bool alive() const = 0;
};

// A watch on `folder`; nullptr when the system cannot watch it (it does not exist, or the
// system's limit of watches is reached). Everything seen after this returns is reported.
std::unique_ptr<FolderWatch> watchFolder(const std::filesystem::path& folder);

}  // namespace kelvane::platform
