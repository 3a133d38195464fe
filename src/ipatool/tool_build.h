// Which ipatool build belongs to this system, and how its files are named: release archives
// "ipatool-X.Y.Z-<os>-<arch>.tar.gz" with a ".sha256sum" beside them, holding the executable
// "ipatool-X.Y.Z-<os>-<arch>" (".exe" on Windows).
#pragma once

#include <string>
#include <string_view>

namespace kelvane::ipatool {

struct ToolBuild {
  std::string os;    // "windows", "linux"
  std::string arch;  // "amd64", "arm64"

  // "-<os>-<arch>.tar.gz"
  std::string archiveSuffix() const;
  std::string checksumSuffix() const;
  // The managed executable's file name: "ipatool.exe" on Windows, "ipatool" elsewhere.
  std::string managedName() const;
  // True for a file name that is an ipatool executable of this build rather than an archive,
  // a checksum or a leftover (Windows: "ipatool*.exe"; elsewhere "ipatool" or
  // "ipatool*-<os>-<arch>").
  bool isExecutableName(std::string_view name) const;
};

// The build of the system this program runs on.
ToolBuild hostBuild();

}  // namespace kelvane::ipatool
