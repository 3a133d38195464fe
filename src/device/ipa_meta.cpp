/*
 * Reads an IPA's metadata from its ZIP directory through ZipReader, decompressing only Info.plist,
 * the bundle's SINF, iTunesMetadata.plist or the root iTunesArtwork. ipaMetaFrom indexes every
 * entry name and finds the bundle directory, then reads entries by index through readEntry, which
 * caps each one at a per-entry limit. Info.plist must decode and name a bundle id; the SINF and
 * purchase record are optional. readIPAMeta and artworkFromIPA open the file themselves.
 */
#include "ipa_meta.h"

#include <zip.h>

#include <map>
#include <optional>
#include <vector>

#include "plist/plist.h"
#include "zip_reader.h"

namespace kelvane::device {
namespace {

using Archive = ZipReader;

// When error is set, bytes still holds whatever was read before the failure or the limit, so a
// caller that ignores the error keeps a truncated copy.
struct EntryRead {
  std::string bytes;
  std::optional<Error> error;  // with the bytes read before it happened
};

// Reads one entry into memory, refusing one whose declared size passes `limit` before
// opening it, and stopping at `limit` bytes whatever the directory claims.
EntryRead readEntry(const Archive& a, std::uint64_t index, std::uint64_t limit) {
  EntryRead out;
  auto declared = a.declaredSize(index);
  // An entry whose size the directory cannot give is refused like an oversized one, before any
  // decompression.
  if (!declared || *declared > limit) {
    out.error = Error("file too large");
    return out;
  }
  zip_file_t* f = zip_fopen_index(a.get(), index, 0);
  if (!f) {
    out.error = Error(zip_strerror(a.get()));
    return out;
  }
  char buf[65536];
  for (;;) {
    zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) {
      out.error = Error(zip_file_strerror(f));
      break;
    }
    if (n == 0) break;
    // The declared size may be wrong, so the limit is also enforced on the bytes actually read:
    // with an 8 MiB limit and 10 bytes short of it already held, the next 64 KiB chunk appends
    // only 10 bytes and then fails.
    if (out.bytes.size() + static_cast<std::uint64_t>(n) > limit) {
      out.bytes.append(buf, static_cast<std::size_t>(limit - out.bytes.size()));
      out.error = Error("file too large");
      break;
    }
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  zip_fclose(f);
  return out;
}

// Splits on every slash and keeps empty parts: "Payload/A.app/Info.plist" gives three parts, "a/"
// gives "a" and "", and a name without a slash gives itself.
std::vector<std::string> splitSlash(const std::string& s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto slash = s.find('/', start);
    parts.push_back(s.substr(start, slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

// An undecodable record gives an empty id; otherwise the nested downloadInfo path is tried first,
// then each flat key in order, and the first non-empty value wins.
std::string purchaserAppleID(const std::string& itunesMeta) {
  auto dict = plist::decodePlistDict(itunesMeta);
  if (!dict) return "";
  const plist::Value top(std::move(*dict));
  std::string id = top["com.apple.iTunesStore.downloadInfo"]["accountInfo"]["AppleID"].asString();
  for (const char* key : {"apple-id", "appleId", "userName"}) {
    if (!id.empty()) break;
    id = top[key].asString();
  }
  return id;
}

}  // namespace

Result<IpaMeta> ipaMetaFrom(RandomAccess& reader) {
  auto archive = Archive::open(reader);
  if (!archive) return fail(Error::prefixed("не похоже на IPA: ", archive.error()));
  const Archive& a = **archive;

  std::map<std::string, std::uint64_t> index;
  std::string bundleDir;
  // A name seen twice maps to its last index, and when several bundles have a top-level
  // Info.plist, the last one in directory order is used.
  for (std::uint64_t i = 0, n = a.entries(); i < n; ++i) {
    std::string name = a.name(i);
    index[name] = i;
    auto parts = splitSlash(name);
    if (parts.size() == 3 && parts[0] == "Payload" && parts[1].ends_with(".app") && parts[2] == "Info.plist")
      bundleDir = "Payload/" + parts[1];
  }
  if (bundleDir.empty()) return fail("в IPA нет Payload/*.app/Info.plist");

  EntryRead info = readEntry(a, index.at(bundleDir + "/Info.plist"), kInfoPlistLimit);
  if (info.error) return fail(*info.error);
  auto dict = plist::decodePlistDict(info.bytes);
  if (!dict) return fail(Error::prefixed("Info.plist: ", dict.error()));
  const plist::Value plistInfo(std::move(*dict));

  IpaMeta meta;
  meta.BundleID = plistInfo["CFBundleIdentifier"].asString();
  meta.Name = plistInfo["CFBundleDisplayName"].asString();
  if (meta.Name.empty()) meta.Name = plistInfo["CFBundleName"].asString();
  meta.Version = plistInfo["CFBundleShortVersionString"].asString();
  meta.MinIOS = plistInfo["MinimumOSVersion"].asString();

  // A damaged SINF or purchase record does not fail the read: the install goes on without it.
  if (std::string exe = plistInfo["CFBundleExecutable"].asString(); !exe.empty()) {
    // The SINF path comes from CFBundleExecutable; read errors are ignored, so meta.SINF holds
    // whatever bytes arrived before one.
    if (auto it = index.find(bundleDir + "/SC_Info/" + exe + ".sinf"); it != index.end())
      meta.SINF = readEntry(a, it->second, kSINFLimit).bytes;
  }
  if (auto it = index.find("iTunesMetadata.plist"); it != index.end()) {
    meta.ITunesMeta = readEntry(a, it->second, kITunesMetaLimit).bytes;
    meta.AppleID = purchaserAppleID(meta.ITunesMeta);
  }
  if (meta.BundleID.empty()) return fail("в Info.plist нет CFBundleIdentifier");
  return meta;
}

Result<IpaMeta> readIPAMeta(const std::filesystem::path& path) {
  auto reader = openFileReader(path);
  if (!reader) return fail(reader.error());
  return ipaMetaFrom(**reader);
}

Result<std::string> artworkFromIPA(const std::filesystem::path& path) {
  auto reader = openFileReader(path);
  if (!reader) return fail(reader.error());
  auto archive = Archive::open(**reader);
  if (!archive) return fail(Error::prefixed("не похоже на IPA: ", archive.error()));
  const Archive& a = **archive;
  // Only entries named exactly iTunesArtwork count; one whose declared size is unknown or over the
  // limit is skipped and the search goes on, ending in the not-found error if none fits.
  for (std::uint64_t i = 0, n = a.entries(); i < n; ++i) {
    if (a.name(i) != "iTunesArtwork") continue;
    auto declared = a.declaredSize(i);
    if (!declared || *declared > kArtworkLimit) continue;
    EntryRead art = readEntry(a, i, kArtworkLimit);
    if (art.error) return fail(*art.error);
    return art.bytes;
  }
  return fail("open iTunesArtwork: file does not exist");
}

}  // namespace kelvane::device
