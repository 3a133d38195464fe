// A profile's ipatool home: the environment that points ipatool at it, and the files in its
// ".ipatool" folder that the runner repairs or adopts.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"

namespace kelvane::ipatool {

// HOME and USERPROFILE set to the home; HOMEDRIVE and HOMEPATH too when the path has a volume
// name (a drive such as D: or a network share), as ipatool's Windows build finds its home by them.
std::vector<std::string> homeEnv(const std::filesystem::path& home);
std::vector<std::string> homeEnvFor(const std::string& home, const std::string& volume);

// The child's environment: ours without HOME, USERPROFILE, HOMEDRIVE, HOMEPATH,
// XDG_STATE_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, DBUS_SESSION_BUS_ADDRESS, HTTPS_PROXY and
// HTTP_PROXY (names in any case), then homeEnv, XDG_CACHE_HOME set to `cache`, a session bus
// address that reaches nothing, and HTTPS_PROXY and HTTP_PROXY when a proxy is given.
//
// ipatool keeps its session in a desktop Secret Service when one answers on the session bus,
// one item for every home: all profiles would share one sign-in. Without a bus it uses the
// passphrase-protected file in the home, one per profile. Its SAP assets go to the user cache
// folder; one shared folder spares each profile's first sign-in from fetching them again.
std::vector<std::string> childEnvironment(const std::vector<std::string>& own, const std::filesystem::path& home,
                                          const std::string& proxy, const std::filesystem::path& cache);

// Renames <home>/.ipatool/cookies to "cookies.broken-<unix seconds>"; a missing file is fine.
[[nodiscard]] Status setCookiesAside(const std::filesystem::path& home);
// The file can be read and is empty or holds one JSON value.
bool cookieFileOK(const std::filesystem::path& path);
// Creates or truncates `to` (mode 0600) with the whole content of `from`.
[[nodiscard]] Status copyFile(const std::filesystem::path& from, const std::filesystem::path& to);

// The user's own ipatool folder by HOMEDRIVE and HOMEPATH, or empty when both are unset.
std::filesystem::path sharedIpatoolDir();
// Copies a sign-in from the shared folder into a home that has none yet (a cookie file that
// ipatool could not read is left out).
[[nodiscard]] Status adoptSharedSession(const std::filesystem::path& shared, const std::filesystem::path& home);

}  // namespace kelvane::ipatool
