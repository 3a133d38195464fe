#include "ipa_meta.h"

#include <zip.h>

#include <map>
#include <optional>
#include <vector>

#include "plist/plist.h"

namespace kelvane::device {
namespace {

// libzip reads the archive through this callback, so any RandomAccess source works.
struct SourceState {
  RandomAccess* reader;
  std::uint64_t offset = 0;
  zip_error_t error{};
};

zip_int64_t sourceCallback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<SourceState*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      s->offset = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      auto got = s->reader->readAt(data, static_cast<std::size_t>(len), s->offset);
      if (!got) {
        zip_error_set(&s->error, ZIP_ER_READ, EIO);
        return -1;
      }
      s->offset += *got;
      return static_cast<zip_int64_t>(*got);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = s->reader->size();
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_SEEK: {
      zip_int64_t to =
          zip_source_seek_compute_offset(s->offset, s->reader->size(), data, len, &s->error);
      if (to < 0) return -1;
      s->offset = static_cast<std::uint64_t>(to);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(s->offset);
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// An archive opened over a reader; closed (without writing) when it goes.
class Archive {
 public:
  static Result<std::unique_ptr<Archive>> open(RandomAccess& reader) {
    auto a = std::unique_ptr<Archive>(new Archive(reader));
    zip_error_t err;
    zip_error_init(&err);
    if (reader.size() == 0) {
      // libzip opens an empty source as an empty archive (it could be written to); an empty
      // file is no IPA.
      zip_error_set(&err, ZIP_ER_NOZIP, 0);
      std::string text = zip_error_strerror(&err);
      zip_error_fini(&err);
      return fail(text);
    }
    zip_source_t* src = zip_source_function_create(sourceCallback, &a->state_, &err);
    if (!src) {
      std::string text = zip_error_strerror(&err);
      zip_error_fini(&err);
      return fail(text);
    }
    a->zip_ = zip_open_from_source(src, ZIP_RDONLY, &err);
    if (!a->zip_) {
      zip_source_free(src);
      std::string text = zip_error_strerror(&err);
      zip_error_fini(&err);
      return fail(text);
    }
    zip_error_fini(&err);
    return a;
  }
  ~Archive() {
    if (zip_) zip_discard(zip_);
    zip_error_fini(&state_.error);
  }

  zip_t* get() const { return zip_; }

  std::uint64_t entries() const { return static_cast<std::uint64_t>(zip_get_num_entries(zip_, 0)); }
  std::string name(std::uint64_t i) const {
    const char* n = zip_get_name(zip_, i, 0);
    return n ? n : "";
  }
  std::optional<std::uint64_t> declaredSize(std::uint64_t i) const {
    zip_stat_t st;
    if (zip_stat_index(zip_, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return std::nullopt;
    return st.size;
  }

 private:
  explicit Archive(RandomAccess& reader) { state_.reader = &reader; zip_error_init(&state_.error); }
  SourceState state_;
  zip_t* zip_ = nullptr;
};

struct EntryRead {
  std::string bytes;
  std::optional<Error> error;  // with the bytes read before it happened
};

// Reads one entry into memory, refusing one whose declared size passes `limit` before
// opening it, and stopping at `limit` bytes whatever the directory claims.
EntryRead readEntry(const Archive& a, std::uint64_t index, std::uint64_t limit) {
  EntryRead out;
  auto declared = a.declaredSize(index);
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
