/*
 * Reads GitHub release JSON into GhRelease and GhAsset values, builds the release API addresses
 * and chooses what to install. decodeRelease and decodeReleases parse the text; readRelease maps
 * the keys, and any JSON exception becomes a failure. chooseRelease filters releases through a
 * Steering and keeps the newest. releaseFiles picks a release's archive and checksum assets by
 * name suffix. assetDigest and checksumField bring both digest forms to lower case for comparison,
 * and quotedWithEscapes renders a value as ipatool quotes it.
 */
#include "ipatool/release.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/settings.h"
#include "core/text.h"
#include "core/version_compare.h"
#include "ipatool/version.h"

namespace kelvane::ipatool {

namespace {

using nlohmann::json;

// GitHub writes null for absent values (old assets have "digest": null); they read as empty.
template <class T>
void readKey(const json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  // A value of the wrong type throws json::type_error, which the try blocks of decodeRelease and
  // decodeReleases turn into a failure.
  out = it->get<T>();
}

std::string lowerASCII(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

}  // namespace

std::string latestReleaseURL() {
  std::string base = settings::fromEnv("KELVANE_GITHUB_API", settings::kGithubAPI);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/repos/" + settings::fromEnv("KELVANE_IPATOOL_OWNER", settings::kIpatoolOwner) +
         "/ipatool/releases/latest";
}

namespace {

Result<GhRelease> readRelease(const json& doc) {
  if (!doc.is_object()) return fail("release: the document is not a JSON object");
  GhRelease r;
  readKey(doc, "tag_name", r.Tag);
  readKey(doc, "draft", r.Draft);
  readKey(doc, "prerelease", r.Prerelease);
  // Missing or null "assets" leaves the list empty; any other non-list value fails.
  if (auto it = doc.find("assets"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return fail("release: \"assets\" is not a list");
    for (const auto& a : *it) {
      if (!a.is_object()) return fail("release: an asset is not a JSON object");
      GhAsset asset;
      readKey(a, "name", asset.Name);
      readKey(a, "browser_download_url", asset.URL);
      readKey(a, "digest", asset.Digest);
      readKey(a, "size", asset.Size);
      r.Assets.push_back(std::move(asset));
    }
  }
  return r;
}

}  // namespace

Result<GhRelease> decodeRelease(std::string_view text) {
  try {
    return readRelease(json::parse(text));
  } catch (const json::exception& e) {
    return fail(std::string("release: ") + e.what());
  }
}

Result<std::vector<GhRelease>> decodeReleases(std::string_view text) {
  try {
    json doc = json::parse(text);
    if (!doc.is_array()) return fail("releases: the document is not a JSON list");
    std::vector<GhRelease> out;
    for (const auto& item : doc) {
      auto r = readRelease(item);
      // One malformed release fails the whole list.
      if (!r) return fail(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  } catch (const json::exception& e) {
    return fail(std::string("releases: ") + e.what());
  }
}

std::string releasesURL() {
  std::string latest = latestReleaseURL();
  // This cuts the 7 characters of "/latest", which latestReleaseURL always ends with.
  return latest.substr(0, latest.size() - std::string_view("/latest").size());
}

std::string releaseTagURL(const std::string& tag) { return releasesURL() + "/tags/" + tag; }

std::vector<std::string> splitVersions(std::string_view list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // `<=` visits the empty field after a trailing comma. For "2.6.0, v2.6.1" the fields are "2.6.0"
  // and "2.6.1", and start then passes the size. Empty fields, and an empty list, add nothing.
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string v = trimSpace(list.substr(start, end - start));
    // Only one leading 'v' is removed.
    if (!v.empty() && v.front() == 'v') v.erase(0, 1);
    if (!v.empty()) out.push_back(v);
    start = end + 1;
  }
  return out;
}

bool Steering::avoids(std::string_view version) const {
  // An empty version is never avoided.
  return !version.empty() && std::find(avoid.begin(), avoid.end(), version) != avoid.end();
}

Steering steeringFromSettings() { return Steering{settings::kIpatoolPin, splitVersions(settings::kIpatoolAvoid)}; }

std::optional<GhRelease> chooseRelease(const std::vector<GhRelease>& releases, const Steering& steering) {
  std::optional<GhRelease> best;
  std::string bestVersion;
  for (const auto& r : releases) {
    std::string v = versionIn(r.Tag);
    // A tag versionIn finds no version in is skipped. The pin plays no part here.
    if (r.Draft || r.Prerelease || v.empty() || steering.avoids(v)) continue;
    // newerVersion must report strictly newer, so among equal versions the first release listed is
    // kept.
    if (!best || newerVersion(v, bestVersion)) {
      best = r;
      bestVersion = v;
    }
  }
  return best;
}

ReleaseFiles releaseFiles(const GhRelease& release, const ToolBuild& build) {
  ReleaseFiles out;
  for (const auto& a : release.Assets) {
    // A later match overwrites an earlier one, and a name matching both suffixes fills both
    // fields.
    if (endsWith(a.Name, build.archiveSuffix())) out.archive = a;
    if (endsWith(a.Name, build.checksumSuffix())) out.checksum = a;
  }
  return out;
}

std::string assetDigest(const GhAsset& archive) {
  std::string d = lowerASCII(archive.Digest);
  // "SHA256:ABC" gives "abc". A bare "sha256:" gives empty, and text without the prefix is only
  // lower-cased.
  if (d.size() > 6 && startsWith(d, "sha256:")) d.erase(0, 7);
  return d;
}

std::string checksumField(std::string_view text) {
  std::size_t start = text.find_first_not_of(" \t\r\n\v\f");
  if (start == std::string_view::npos) return "";
  std::size_t end = text.find_first_of(" \t\r\n\v\f", start);
  std::string_view field = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  // Any other length gives empty; the characters are not checked to be hex digits.
  return field.size() == 64 ? lowerASCII(std::string(field)) : "";
}

std::string quotedWithEscapes(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes and DEL become two lower-case hex digits: 0x1b gives "\x1b". Bytes
        // from 0x80 up pass unchanged, so UTF-8 survives.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace kelvane::ipatool
