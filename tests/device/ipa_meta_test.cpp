/*
 * Checks readIPAMeta and artworkFromIPA against ZIP archives that the tests build on the spot. The
 * checks cover the fields the readers return, which app bundle is chosen, the fallbacks for the
 * purchaser's account, the exact refusal messages, and the size limits kInfoPlistLimit and
 * kArtworkLimit. writeZip builds each archive with libzip's default compression. declareSize then
 * corrupts one archive's declared size in place, so the reader has to survive a directory that
 * lies about the data. Several tests write every case to one reused path; this works because
 * writeZip truncates the file before writing.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "device/ipa_meta.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace kelvane::device {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Writes a ZIP with the entries in order (deflated), as IPA files are.
std::filesystem::path writeZip(const std::filesystem::path& path, const Entries& entries) {
  // ZIP_TRUNCATE lets the loops below rewrite the same file for each case without leftovers from
  // the previous one.
  int err = 0;
  zip_t* z = zip_open(platform::utf8(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);  // libzip takes UTF-8
  if (!z) throw std::runtime_error("zip_open");
  for (const auto& [name, data] : entries) {
    // libzip does not copy this buffer, so the caller's entries must outlive zip_close at the end
    // of this function.
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    if (zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8) < 0) throw std::runtime_error("zip_file_add");
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close");
  return path;
}

std::string infoPlist(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)" + body + "</dict></plist>";
}

// A binary plist of 181 bytes; the explicit length is needed because the bytes contain NULs, and
// construction from a plain C string would stop at the first one.
const std::string kBinaryInfo(
    "\x62\x70\x6c\x69\x73\x74\x30\x30\xd4\x01\x02\x03\x04\x05\x06\x07\x08\x5f\x10\x12\x43\x46\x42\x75\x6e\x64\x6c\x65"
    "\x45\x78\x65\x63\x75\x74\x61\x62\x6c\x65\x5f\x10\x12\x43\x46\x42\x75\x6e\x64\x6c\x65\x49\x64\x65\x6e\x74\x69\x66"
    "\x69\x65\x72\x5c\x43\x46\x42\x75\x6e\x64\x6c\x65\x4e\x61\x6d\x65\x5f\x10\x1a\x43\x46\x42\x75\x6e\x64\x6c\x65\x53"
    "\x68\x6f\x72\x74\x56\x65\x72\x73\x69\x6f\x6e\x53\x74\x72\x69\x6e\x67\x53\x42\x69\x6e\x5f\x10\x0f\x63\x6f\x6d\x2e"
    "\x65\x78\x61\x6d\x70\x6c\x65\x2e\x62\x69\x6e\x66\x04\x11\x04\x38\x04\x3d\x04\x30\x04\x40\x04\x4c\x53\x32\x2e\x30"
    "\x08\x11\x26\x3b\x48\x65\x69\x7b\x88\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x09\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x8c",
    181);

// Has both CFBundleDisplayName and CFBundleName, so the checks below show that the display name is
// preferred.
const std::string kFullInfo = infoPlist(
    "<key>CFBundleIdentifier</key><string>com.example.app</string>"
    "<key>CFBundleDisplayName</key><string>Пример</string><key>CFBundleName</key><string>Example</string>"
    "<key>CFBundleShortVersionString</key><string>1.2.3</string><key>MinimumOSVersion</key><string>9.0</string>"
    "<key>CFBundleExecutable</key><string>Example</string>");

// The package holds a 100,000-byte executable among the other entries. The purchase record carries
// an account both under downloadInfo and as a top-level apple-id, and the expected AppleID shows
// that the nested one wins.
TEST(IpaMeta, ReadsWhatTheInstallerAndLibraryNeed) {
  TempDir dir;
  std::string itunes = infoPlist(
      "<key>com.apple.iTunesStore.downloadInfo</key><dict><key>accountInfo</key><dict>"
      "<key>AppleID</key><string>buyer@example.com</string></dict></dict><key>apple-id</key><string>x</string>");
  auto path = writeZip(dir.path() / "a.ipa", {{"Payload/Example.app/Info.plist", kFullInfo},
                                              {"Payload/Example.app/SC_Info/Example.sinf", "SINFDATA"},
                                              {"Payload/Example.app/Example", std::string(100000, 'x')},
                                              {"iTunesMetadata.plist", itunes},
                                              {"iTunesArtwork", "\x89PNG-art"}});
  auto meta = readIPAMeta(path);
  ASSERT_TRUE(meta) << meta.error().text();
  EXPECT_EQ(meta->BundleID, "com.example.app");
  EXPECT_EQ(meta->Name, "Пример");
  EXPECT_EQ(meta->Version, "1.2.3");
  EXPECT_EQ(meta->MinIOS, "9.0");
  EXPECT_EQ(meta->SINF, "SINFDATA");
  // The purchase record must come back byte for byte, not re-encoded.
  EXPECT_EQ(meta->ITunesMeta, itunes);
  EXPECT_EQ(meta->AppleID, "buyer@example.com");
  auto art = artworkFromIPA(path);
  ASSERT_TRUE(art);
  EXPECT_EQ(*art, "\x89PNG-art");
}

// The SINF is checked empty in every case because none of these archives contains an SC_Info
// entry.
TEST(IpaMeta, BundleChoiceAndFallbacks) {
  TempDir dir;
  struct Case {
    const char* what;
    Entries entries;
    std::string bundle, name, appleID;
  } cases[] = {
      {"binary Info.plist, name from CFBundleName",
       {{"Payload/Bin.app/Info.plist", kBinaryInfo}},
       "com.example.bin",
       "Бинарь",
       ""},
      {"the last bundle wins; a plug-in's deeper Info.plist is not the app's",
       {{"Payload/First.app/Info.plist", infoPlist("<key>CFBundleIdentifier</key><string>first</string>")},
        {"Payload/Second.app/Info.plist", infoPlist("<key>CFBundleIdentifier</key><string>second</string>")},
        {"Payload/Second.app/PlugIns/X.appex/Info.plist",
         infoPlist("<key>CFBundleIdentifier</key><string>plugin</string>")}},
       "second",
       "",
       ""},
      {"top-level appleId",
       {{"Payload/A.app/Info.plist", kFullInfo},
        {"iTunesMetadata.plist", infoPlist("<key>appleId</key><string>t@x</string>")}},
       "com.example.app",
       "Пример",
       "t@x"},
      {"apple-id before userName",
       {{"Payload/A.app/Info.plist", kFullInfo},
        {"iTunesMetadata.plist",
         infoPlist("<key>userName</key><string>u@x</string><key>apple-id</key><string>a@x</string>")}},
       "com.example.app",
       "Пример",
       "a@x"},
      {"damaged purchase record is not an error",
       {{"Payload/A.app/Info.plist", kFullInfo}, {"iTunesMetadata.plist", "garbage"}},
       "com.example.app",
       "Пример",
       ""},
  };
  // Every case reuses c.ipa; writeZip truncates it first.
  for (const auto& c : cases) {
    auto meta = readIPAMeta(writeZip(dir.path() / "c.ipa", c.entries));
    ASSERT_TRUE(meta) << c.what << ": " << meta.error().text();
    EXPECT_EQ(meta->BundleID, c.bundle) << c.what;
    EXPECT_EQ(meta->Name, c.name) << c.what;
    EXPECT_EQ(meta->AppleID, c.appleID) << c.what;
    EXPECT_TRUE(meta->SINF.empty()) << c.what;
  }
}

// Refusals are compared as whole texts, so any change to the wording in readIPAMeta must be made
// here too.
TEST(IpaMeta, Refusals) {
  TempDir dir;
  // A plain text file that is not a ZIP must fail with the prefix below, not with a missing-entry
  // message.
  std::ofstream(dir.path() / "text.ipa") << "this is not a zip file at all";
  auto notZip = readIPAMeta(dir.path() / "text.ipa");
  ASSERT_FALSE(notZip);
  EXPECT_TRUE(notZip.error().text().starts_with("не похоже на IPA: ")) << notZip.error().text();

  // Case two shows that an Info.plist found only inside a plug-in does not count as the app's.
  // Case four is one byte over kInfoPlistLimit, made of spaces that deflate to almost nothing, so
  // the limit applies to the unpacked size.
  struct Case {
    Entries entries;
    std::string error;
  } cases[] = {
      {{{"readme.txt", "hi"}}, "в IPA нет Payload/*.app/Info.plist"},
      {{{"Payload/A.app/PlugIns/B.appex/Info.plist", kFullInfo}}, "в IPA нет Payload/*.app/Info.plist"},
      {{{"Payload/A.app/Info.plist", infoPlist("<key>CFBundleName</key><string>x</string>")}},
       "в Info.plist нет CFBundleIdentifier"},
      {{{"Payload/A.app/Info.plist", std::string(kInfoPlistLimit + 1, ' ')}}, "file too large"},
      {{{"Payload/A.app/Info.plist", "<plist><array></array></plist>"}},
       "Info.plist: plist: top level is array, want dict"},
  };
  for (const auto& c : cases) {
    auto meta = readIPAMeta(writeZip(dir.path() / "r.ipa", c.entries));
    ASSERT_FALSE(meta) << c.error;
    EXPECT_EQ(meta.error().text(), c.error);
  }
}

// Artwork one byte over kArtworkLimit is reported like a missing entry ("does not exist"), not as
// a separate error.
TEST(IpaMeta, ArtworkOverTheLimitIsPassedOver) {
  TempDir dir;
  auto big = writeZip(dir.path() / "big.ipa",
                      {{"Payload/A.app/Info.plist", kFullInfo}, {"iTunesArtwork", std::string(kArtworkLimit + 1, 0)}});
  auto art = artworkFromIPA(big);
  ASSERT_FALSE(art);
  EXPECT_NE(art.error().text().find("does not exist"), std::string::npos);
}

// Sets the uncompressed size that the archive declares for its first entry, in the local
// header and in the central directory, so the directory lies about what the data holds.
void declareSize(const std::filesystem::path& path, std::uint32_t size) {
  // Expects the first entry's local header at offset 0. Writes the 32-bit little-endian
  // uncompressed-size field at offset 22 of that header and at offset 24 of the first
  // central-directory record; for example, 100 becomes the bytes 64 00 00 00.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), {});
  auto put = [&](std::size_t at) {
    for (int i = 0; i < 4; ++i) all[at + i] = static_cast<char>((size >> (8 * i)) & 0xff);
  };
  put(22);  // local header
  // The first "PK\x01\x02" in the file is taken as the first central-directory record.
  auto cd = all.find("PK\x01\x02");
  ASSERT_NE(cd, std::string::npos);
  put(cd + 24);
  f.seekp(0);
  f.write(all.data(), static_cast<std::streamsize>(all.size()));
}

// The archive holds 64 << 20 = 67,108,864 zero bytes but declares 100. The test asks only for some
// non-empty failure, not for a particular message.
TEST(IpaMeta, LyingDirectoryCannotMakeItReadPastTheLimit) {
  TempDir dir;
  // 64 MiB of zeros deflate to a few kilobytes: a bomb if the declared size were trusted.
  auto path = writeZip(dir.path() / "bomb.ipa", {{"Payload/A.app/Info.plist", std::string(64 << 20, 0)}});
  declareSize(path, 100);
  auto meta = readIPAMeta(path);
  ASSERT_FALSE(meta);
  EXPECT_FALSE(meta.error().text().empty());
}

}  // namespace
}  // namespace kelvane::device
