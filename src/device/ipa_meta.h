// What the installer and the library need to know about an IPA, read from its ZIP directory
// and at most three small entries: the application binary is never decompressed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.h"
#include "random_access.h"

namespace kelvane::device {

inline constexpr std::uint64_t kInfoPlistLimit = 8 << 20;
inline constexpr std::uint64_t kITunesMetaLimit = 8 << 20;
inline constexpr std::uint64_t kSINFLimit = 4 << 20;
inline constexpr std::uint64_t kArtworkLimit = 8 << 20;

struct IpaMeta {
  std::string BundleID;
  std::string Name;
  std::string Version;
  std::string MinIOS;
  std::string SINF;        // bytes of the bundle's SC_Info/<executable>.sinf, empty when absent
  std::string ITunesMeta;  // bytes of iTunesMetadata.plist, empty when absent
  std::string AppleID;     // the purchasing Apple ID, empty when not found
};

[[nodiscard]] Result<IpaMeta> readIPAMeta(const std::filesystem::path& path);
[[nodiscard]] Result<IpaMeta> ipaMetaFrom(RandomAccess& reader);
// The bytes of the root "iTunesArtwork" entry (at most 8 MiB).
[[nodiscard]] Result<std::string> artworkFromIPA(const std::filesystem::path& path);

}  // namespace kelvane::device
