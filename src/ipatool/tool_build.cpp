/*
 * Derives ipatool's archive, checksum and executable names from the host's os and arch strings.
 */
#include "ipatool/tool_build.h"

#include "core/text.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace kelvane::ipatool {

namespace {
// Only the letters A to Z are lowered; other bytes, including UTF-8 bytes, are kept as they are.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}
}  // namespace

std::string ToolBuild::archiveSuffix() const { return "-" + os + "-" + arch + ".tar.gz"; }

std::string ToolBuild::checksumSuffix() const { return archiveSuffix() + ".sha256sum"; }

std::string ToolBuild::managedName() const { return os == "windows" ? "ipatool.exe" : "ipatool"; }

bool ToolBuild::isExecutableName(std::string_view name) const {
  if (!startsWith(name, "ipatool")) return false;
  std::string lower = lowerASCII(name);
  if (os == "windows") return endsWith(lower, ".exe");
  // The prefix test is case-sensitive and the suffix test is not. For example, on linux amd64
  // "ipatool-2.6.0-linux-amd64" passes and "ipatool-2.6.0-linux-amd64.tar.gz" fails.
  return name == "ipatool" || endsWith(lower, "-" + os + "-" + arch);
}

ToolBuild hostBuild() { return ToolBuild{platform::name(), platform::arch()}; }

}  // namespace kelvane::ipatool
