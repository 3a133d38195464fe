// The release that "/update" describes: its signed payload decoded, and what this build would
// download of it.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "service/service.h"
#include "service/update.h"

namespace kelvane::service {

namespace {

// The Linux address is made by cutting this name off the end of the Windows address and appending
// kLinuxName.
constexpr std::string_view kWindowsName = "Kelvane.exe";
constexpr std::string_view kLinuxName = "kelvane-linux-x86_64";

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A member that must be a string when present.
Status readText(const nlohmann::json& doc, const char* key, std::string& out) {
  // A missing or null member leaves `out` as it was, so the field keeps its default; only a
  // present member that is not a string fails.
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(std::string("release member \"") + key + "\" is not a string");
  out = it->get<std::string>();
  return {};
}

}  // namespace

Result<Release> decodeRelease(std::string_view payload) {
  // Parsed without exceptions: malformed text gives a discarded value, which is reported like a
  // non-object such as an array.
  auto doc = nlohmann::json::parse(payload, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("the release is not a JSON object");
  Release r;
  if (auto at = doc.find("at"); at != doc.end() && !at->is_null()) {
    if (!at->is_number_integer()) return fail("release member \"at\" is not an integer");
    r.At = at->get<std::int64_t>();
  }
  // The members are read in this order, and the first one of the wrong type ends decoding with its
  // error.
  for (auto [key, out] : {std::pair{"version", &r.Version}, std::pair{"windows_sha256", &r.WindowsSHA256},
                          std::pair{"linux_sha256", &r.LinuxSHA256}})
    if (auto s = readText(doc, key, *out); !s) return std::unexpected(s.error());
  return r;
}

Result<Release> verifyRelease(std::string_view publicKey, std::string_view body) {
  auto payload = openEnvelope(publicKey, body);
  if (!payload) return std::unexpected(payload.error());
  return decodeRelease(*payload);
}

// Length is checked first, so 63 or 65 characters fail at once; 64 characters with any non-hex
// one, such as 'g', fail too.
bool isSHA256Hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), isHexDigit);
}

std::optional<Installable> installableFor(const Release& r, std::string_view downloadURL, std::string_view os,
                                          std::string_view arch) {
  if (downloadURL.empty()) return std::nullopt;
  if (os == "windows") {
    if (!isSHA256Hex(r.WindowsSHA256)) return std::nullopt;
    return Installable{std::string(downloadURL), r.WindowsSHA256};
  }
  // The Linux build sits beside the Windows one; other systems and CPUs have none.
  if (os != "linux" || arch != "amd64" || !isSHA256Hex(r.LinuxSHA256) || !downloadURL.ends_with(kWindowsName))
    return std::nullopt;
  // For example ".../v/Kelvane.exe" becomes ".../v/kelvane-linux-x86_64"; the suffix check above
  // ensures that the cut removes exactly that name.
  std::string url(downloadURL.substr(0, downloadURL.size() - kWindowsName.size()));
  url += kLinuxName;
  return Installable{std::move(url), r.LinuxSHA256};
}

}  // namespace kelvane::service
