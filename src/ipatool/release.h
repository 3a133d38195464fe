// The release documents of the ipatool repository on GitHub's REST API, reduced to the keys
// the program reads, and the choice of the release to install.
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
  std::string Name;       // "name"
  std::string URL;        // "browser_download_url"
  std::string Digest;     // "digest": "sha256:<64 hex>", or empty
  std::int64_t Size = 0;  // "size"
};

struct GhRelease {
  std::string Tag;          // "tag_name"
  bool Draft = false;       // "draft"
  bool Prerelease = false;  // "prerelease"
  std::vector<GhAsset> Assets;
};

// <API base>/repos/<owner>/ipatool/releases/latest, from the settings (or their environment
// overrides KELVANE_GITHUB_API and KELVANE_IPATOOL_OWNER).
std::string latestReleaseURL();

// <...>/ipatool/releases (the first page, newest first) and <...>/ipatool/releases/tags/<tag>.
std::string releasesURL();
std::string releaseTagURL(const std::string& tag);

[[nodiscard]] Result<GhRelease> decodeRelease(std::string_view json);
[[nodiscard]] Result<std::vector<GhRelease>> decodeReleases(std::string_view json);

// Which release the program installs. A release of ipatool can break what users need (2.6.0
// cannot fetch apps removed from the App Store), so the maker can hold every installed copy to
// one release or keep it off some, from the build settings or a signed catalog.
struct Steering {
  std::string pin;                 // a release tag ("v2.5.1"); empty: the newest not avoided
  std::vector<std::string> avoid;  // three-number versions never installed automatically
  bool avoids(std::string_view version) const;
  bool operator==(const Steering&) const = default;
};
// The build settings' steering.
Steering steeringFromSettings();
// "2.6.0, v2.6.1" -> {"2.6.0", "2.6.1"}.
std::vector<std::string> splitVersions(std::string_view list);
// The newest release that is neither a draft, a pre-release nor avoided.
std::optional<GhRelease> chooseRelease(const std::vector<GhRelease>& releases, const Steering& steering);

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

// The text in double quotes with its quotes, backslashes and control characters escaped, as
// ipatool quotes a value in its messages.
std::string quotedWithEscapes(std::string_view text);

}  // namespace kelvane::ipatool
