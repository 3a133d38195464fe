// Addresses of outside services. Each is a build setting; those that tests must point at a
// local fake can also be replaced at run time through the environment variable named beside it.
#pragma once

#include <string>

namespace kelvane::settings {

// Apple's artwork content-delivery domain: the page may load images from its subdomains.
inline constexpr const char* kArtworkDomain = "mzstatic.com";
// Where a locked Apple ID is unlocked.
inline constexpr const char* kAccountRecoverySite = "iforgot.apple.com";
// The first two labels of the host of Apple's iTunes initialisation service ("bag" documents).
inline constexpr const char* kItunesInitLabels = "init.itunes";

// GitHub REST API base (KELVANE_GITHUB_API) and the owner of the ipatool repository
// (KELVANE_IPATOOL_OWNER).
inline constexpr const char* kGithubAPI = "https://api.github.com";
inline constexpr const char* kIpatoolOwner = "majd";
// Apple's public lookup service (KELVANE_LOOKUP_API).
inline constexpr const char* kLookupAPI = "https://itunes.apple.com";

// A setting's value: the environment variable when it is set and not empty, else the default.
std::string fromEnv(const char* variable, const char* fallback);

}  // namespace kelvane::settings
