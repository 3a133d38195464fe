// The latest-release document of the ipatool repository on GitHub's REST API, reduced to the
// keys the program reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "ipatool/tool_build.h"

namespace kelvane::ipatool {

struct GhAsset {
  std::string Name;    // "name"
  std::string URL;     // "browser_download_url"
  std::string Digest;  // "digest": "sha256:<64 hex>", or empty
  std::int64_t Size = 0;  // "size"
};

struct GhRelease {
  std::string Tag;  // "tag_name"
  std::vector<GhAsset> Assets;
};

// <API base>/repos/<owner>/ipatool/releases/latest, from the settings (or their environment
// overrides KELVANE_GITHUB_API and KELVANE_IPATOOL_OWNER).
std::string latestReleaseURL();

[[nodiscard]] Result<GhRelease> decodeRelease(std::string_view json);

struct ReleaseFiles {
  std::optional<GhAsset> archive;   // the last asset named with the build's archive suffix
  std::optional<GhAsset> checksum;  // the last asset named with its checksum suffix
};
ReleaseFiles releaseFiles(const GhRelease& release, const ToolBuild& build);

// The archive's own digest, lower-cased and without "sha256:"; may be of any length.
std::string assetDigest(const GhAsset& archive);

// The first white-space separated field of a checksum file when it is 64 characters long
// (lower-cased), else empty.
std::string checksumField(std::string_view text);

// Go's %q: the text in double quotes with escapes.
std::string goQuoted(std::string_view text);

}  // namespace kelvane::ipatool
