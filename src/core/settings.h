// Addresses of outside services. Each is a build setting; those that tests must point at a
// local fake can also be replaced at run time through the environment variable named beside it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "build_settings.h"

namespace kelvane::settings {

// Apple's artwork content-delivery domain: the page may load images from its subdomains.
inline constexpr const char* kArtworkDomain = build::kArtworkDomain;
// Where a locked Apple ID is unlocked.
inline constexpr const char* kAccountRecoverySite = "iforgot.apple.com";
// The first two labels of the host of Apple's iTunes initialisation service ("bag" documents).
inline constexpr const char* kItunesInitLabels = "init.itunes";

// GitHub REST API base (KELVANE_GITHUB_API) and the owner of the ipatool repository
// (KELVANE_IPATOOL_OWNER).
inline constexpr const char* kGithubAPI = "https://api.github.com";
inline constexpr const char* kIpatoolOwner = "majd";
// Which ipatool release the program installs: a release tag ("v2.5.1"; empty: the newest), and
// versions never installed automatically ("2.6.0,2.6.1"). A signed catalog that names its own
// replaces both.
inline constexpr const char* kIpatoolPin = build::kIpatoolPin;
inline constexpr const char* kIpatoolAvoid = build::kIpatoolAvoid;
// Apple's public lookup service (KELVANE_LOOKUP_API).
inline constexpr const char* kLookupAPI = build::kLookupAPI;

// The maker's service: base URLs in rotation order (KELVANE_SERVICE_API replaces the list at run
// time), and its trust anchors, which come from the build only: the Ed25519 key that signs the
// catalog and releases, and the SHA-256 of the TLS key (SubjectPublicKeyInfo), both 64 hex.
std::vector<std::string> serviceAPIs();
inline constexpr std::string_view kServicePublicKey = build::kServicePublicKey;
inline constexpr std::string_view kServicePin = build::kServicePin;

// Apple's iTunes installer download and the domain that download must end up on.
inline constexpr const char* kAppleInstallerURL = build::kAppleInstallerURL;
inline constexpr const char* kAppleDomain = build::kAppleDomain;

// Where releases are downloaded from and the program's web site; empty when none is set.
inline constexpr const char* kUpdateURL = build::kUpdateURL;
inline constexpr const char* kSiteURL = build::kSiteURL;

// A setting's value: the environment variable when it is set and not empty, else the default.
std::string fromEnv(const char* variable, const char* fallback);

}  // namespace kelvane::settings
