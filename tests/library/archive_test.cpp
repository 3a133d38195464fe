// Export, import and drop on real files: archive names, what goes into an archive and what
// other readers make of it, the counts of an import, what a drop leaves behind, and a disk
// that fills up on the way.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zip.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

#include "core/messages.h"
#include "device/ipa_builder.h"
#include "library/archive.h"
#include "support/outcome.h"
#include "support/temp_dir.h"

namespace kelvane::library {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::fileBytes;
using kelvane::testing::IpaContents;
using kelvane::testing::refusalText;
using kelvane::testing::writeIpa;

constexpr const char* kOwner = "aaaaaaaa";

// A moment of local time, whatever zone the tests run in.
std::chrono::system_clock::time_point localTime(int year, int month, int day, int hour, int minute, int second) {
  // tm_year counts from 1900 and tm_mon from 0. tm_isdst of -1 lets mktime decide whether daylight
  // time applies, so the result matches the local clock in any zone.
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

// Single-quotes for /bin/sh. Each ' becomes '\'' (close, escaped quote, reopen), so "it's" becomes
// 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Ran {
  int status = -1;
  std::string output;
};
// Stderr is merged into the output. status stays -1 when popen fails or the command did not exit
// normally, for example when killed by a signal.
Ran run(const std::string& command) {
  Ran r;
  std::FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Binary and truncating, so an existing file is replaced whole.
void writeFile(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Names of the regular files below a folder, relative to it.
std::set<std::string> filesBelow(const fs::path& dir) {
  // An error ends the walk without throwing, so a missing folder gives an empty set. Only regular
  // files count, so empty folders are not listed.
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) out.insert(fs::relative(it->path(), dir).string());
  return out;
}

// An archive written with libzip from (name, bytes) pairs; bytes of nullopt make a folder entry.
void writeZip(const fs::path& path, const std::vector<std::pair<std::string, std::optional<std::string>>>& entries) {
  // ZIP_TRUNCATE replaces any archive already there. The source buffers are not copied or freed by
  // libzip, and `entries` outlives zip_close, which is when they are read.
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, bytes] : entries) {
    if (!bytes) {
      ASSERT_GE(zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8), 0) << name;
      continue;
    }
    zip_source_t* s = zip_source_buffer(z, bytes->data(), bytes->size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8), 0) << name;
  }
  ASSERT_EQ(zip_close(z), 0);
}

// One entry whose directory declares `declared` bytes (ZIP64 above 4 GiB) while holding only
// `data`: a large claim without a large file.
std::string zipDeclaring(const std::string& name, const std::string& data, std::uint64_t declared) {
  // Appends v as `bytes` little-endian bytes, as every ZIP field is stored.
  auto le = [](std::string& s, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  std::string zip;
  // Local header: stored, no flags, both sizes the real data.size(), no extra field.
  le(zip, 0x04034b50, 4), le(zip, 20, 2), le(zip, 0, 2), le(zip, 0, 2), le(zip, 0, 4), le(zip, 0, 4);
  le(zip, data.size(), 4), le(zip, data.size(), 4), le(zip, name.size(), 2), le(zip, 0, 2);
  zip += name + data;
  // Where the central directory starts, needed by the end record below.
  const std::uint64_t cdOffset = zip.size();
  le(zip, 0x02014b50, 4), le(zip, 45, 2), le(zip, 45, 2), le(zip, 0, 2), le(zip, 0, 2), le(zip, 0, 2);
  // The uncompressed size is 0xffffffff, so readers must take it from the ZIP64 extra field after
  // the name; the extra length 12 is the 4-byte tag header plus one 8-byte size.
  le(zip, 0x21, 2), le(zip, 0, 4), le(zip, data.size(), 4), le(zip, 0xffffffff, 4), le(zip, name.size(), 2);
  le(zip, 12, 2), le(zip, 0, 2), le(zip, 0, 2), le(zip, 0, 2), le(zip, 0, 4), le(zip, 0, 4);
  zip += name;
  // ZIP64 extra field: tag 1, 8 bytes, holding `declared` as the uncompressed size.
  le(zip, 1, 2), le(zip, 8, 2), le(zip, declared, 8);
  const std::uint64_t cdSize = zip.size() - cdOffset;
  // End record: one entry on this disk and in total, then the directory's size and offset, and no
  // comment.
  le(zip, 0x06054b50, 4), le(zip, 0, 2), le(zip, 0, 2), le(zip, 1, 2), le(zip, 1, 2);
  le(zip, cdSize, 4), le(zip, cdOffset, 4), le(zip, 0, 2);
  return zip;
}

// Feeds `data` to the sink `piece` bytes at a time and stops early when the sink returns false.
// Empty data never calls the sink.
ByteStream bytesOf(std::string data, std::size_t piece = 4096) {
  return [data = std::move(data), piece](const ByteSink& sink) -> Status {
    for (std::size_t at = 0; at < data.size(); at += piece)
      if (!sink(std::string_view(data).substr(at, piece))) return {};
    return {};
  };
}

// One computer's folders and the export, import and drop over them.
class Machine {
 public:
  // Members initialise in declaration order, so `dir` exists before app uses its path. By default
  // the download folder is Downloads/Kelvane and the library is data/library. The clock lambda
  // reads `now` through this, so archive names use a fixed minute.
  explicit Machine(TransferLimits limits = {}, fs::path out = {}, fs::path lib = {})
      : app(Folders{dir.path() / "data", out.empty() ? dir.path() / "Downloads" / "Kelvane" : out,
                    lib.empty() ? dir.path() / "data" / "library" : lib}),
        library(app),
        archives(
            app, library, ipaMetaReader(), [this] { return now; }, limits) {}

  // A library file as a download leaves it, for an app with this display name.
  fs::path download(const std::string& name, std::int64_t id, std::size_t binarySize = 4096) {
    fs::create_directories(app.libDir);
    // u8path keeps Cyrillic names intact as paths.
    fs::path p = app.libDir / platform::u8path(ipaFileName(name, id, "buyer@example.com"));
    writeIpa(p, IpaContents{.bundle = "com.example.app" + std::to_string(id), .name = name, .binarySize = binarySize});
    return p;
  }

  TempDir dir;
  std::chrono::system_clock::time_point now = localTime(2025, 3, 7, 14, 5, 30);
  App app;
  Library library;
  Archives archives;
};

// A readable IPA whose bundle and display name follow `name`, returned as bytes; its temporary
// folder is removed on return.
std::string validIPA(const std::string& name, std::size_t binarySize = 4096) {
  TempDir tmp;
  writeIpa(tmp.path() / "x.ipa", IpaContents{.bundle = "com.example." + name, .name = name, .binarySize = binarySize});
  return fileBytes(tmp.path() / "x.ipa");
}

TEST(ArchiveNames, FileSafeNames) {
  // Rules shown by the cases: ':' and '?' vanish, other unsafe and control characters become
  // spaces, runs of spaces collapse, and ends are trimmed. Names over 32 code points are cut to 32
  // plus "…". 31 x's plus "  yz" cut at 32 ends in a space, which is trimmed before the "…". A
  // name left empty becomes "приложение".
  std::pair<std::string, std::string> cases[] = {
      {"Clash: Royale?", "Clash Royale"},
      {"a<b>c|d*e\"f/g\\h", "a b c d e f g h"},
      {"  Tab\tand\x01 control  ", "Tab and control"},
      {std::string(40, 'x'), std::string(32, 'x') + "…"},
      {std::string(31, 'x') + "  yz", std::string(31, 'x') + "…"},
      {"Приложение с очень длинным названием", "Приложение с очень длинным назва…"},
      {" :?* ", "приложение"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(fileSafe(in), want) << in;
}

TEST(ArchiveNames, AppListDateAndTime) {
  auto at = localTime(2025, 3, 7, 14, 5, 59);
  // Seconds are dropped, so 14:05:59 names 14-05.
  EXPECT_EQ(archiveName({"Alpha", "Beta", "Gamma"}, at), "Kelvane - Alpha, Beta, Gamma - 2025-03-07 14-05");
  EXPECT_EQ(archiveName({"Что: это?"}, localTime(2024, 12, 31, 9, 7, 0)), "Kelvane - Что это - 2024-12-31 09-07");

  // Names of 30 code points: 30, then 30 + 32 + 2 and 30 + 64 + 2 fit in 120, the fourth does not.
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) names.push_back(std::string(28, static_cast<char>('A' + i)) + std::to_string(10 + i));
  std::string list = names[0] + ", " + names[1] + ", " + names[2] + " и ещё 17";
  EXPECT_EQ(archiveName(names, at), "Kelvane - " + list + " - 2025-03-07 14-05");
  // A first name always goes in, however long.
  EXPECT_EQ(archiveName({std::string(40, 'x'), "B"}, at),
            "Kelvane - " + std::string(32, 'x') + "…, B - 2025-03-07 14-05");
}

// freePath skips names that are taken, and also those whose ".kelvane-part" partial file exists.
TEST(ArchiveNames, FreePathPassesOverTakenNamesAndTheirParts) {
  TempDir dir;
  auto now = localTime(2025, 3, 7, 14, 5, 7) + std::chrono::nanoseconds(123456789);
  EXPECT_EQ(freePath(dir.path(), "X", ".zip", now), dir.path() / "X.zip");
  writeFile(dir.path() / "X.zip", "");
  EXPECT_EQ(freePath(dir.path(), "X", ".zip", now), dir.path() / "X (2).zip");
  writeFile(dir.path() / "X (2).zip.kelvane-part", "");
  EXPECT_EQ(freePath(dir.path(), "X", ".zip", now), dir.path() / "X (3).zip");
  // With "(2)" to "(999)" all taken, the name falls back to the seconds and nanoseconds of `now`.
  for (int n = 3; n <= 999; ++n) writeFile(dir.path() / ("X (" + std::to_string(n) + ").zip"), "");
  EXPECT_EQ(freePath(dir.path(), "X", ".zip", now), dir.path() / "X 07.123456789.zip");
}

TEST(ArchiveNames, LibraryFileNames) {
  // A library name is name_id_owner.ipa, split from the right, so the name part may contain
  // underscores ("My_App_2"). It needs a digit id, a non-empty owner and name, and a lowercase
  // extension.
  EXPECT_TRUE(isLibraryFileName("Game_123_ab12cd34.ipa"));
  EXPECT_TRUE(isLibraryFileName("My_App_2_123_oldowner.ipa"));
  for (const char* name :
       {"Game.ipa", "Game_123_.ipa", "Game_x_ab12cd34.ipa", "Game_123_ab12cd34.IPA", "_1_a.ipa", "/"})
    EXPECT_FALSE(isLibraryFileName(name)) << name;
}

class Transfer : public ::testing::Test {
 protected:
  // What an archive holds, read back with libzip.
  struct Entry {
    std::string name;
    std::uint16_t method;
    std::uint64_t size;
    std::time_t mtime;
    std::string bytes;
  };
  // ZIP_CHECKCONS makes libzip check the archive's consistency on open. Each entry is read whole.
  // zip_discard closes without writing anything back.
  static std::vector<Entry> entriesOf(const fs::path& zipPath) {
    std::vector<Entry> out;
    int err = 0;
    zip_t* z = zip_open(zipPath.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    EXPECT_NE(z, nullptr) << "libzip error " << err;
    if (!z) return out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
      zip_stat_t st;
      zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
      std::string bytes(st.size, '\0');
      zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
      EXPECT_EQ(zip_fread(f, bytes.data(), bytes.size()), static_cast<zip_int64_t>(bytes.size()));
      zip_fclose(f);
      out.push_back({st.name, st.comp_method, st.size, st.mtime, bytes});
    }
    zip_discard(z);
    return out;
  }
};

TEST_F(Transfer, ExportNamesTheArchiveAndStoresEveryFileWithItsTime) {
  Machine m;
  std::vector<fs::path> files = {m.download("Gamma", 3), m.download("Alpha", 1), m.download("Beta", 2)};
  auto stamp = localTime(2024, 5, 6, 7, 8, 10);
  // Each file gets its own hour, so a wrong time on any entry shows.
  for (std::size_t i = 0; i < files.size(); ++i)
    fs::last_write_time(files[i], std::chrono::file_clock::from_sys(stamp + std::chrono::hours(i)));

  auto first = m.archives.exportLibrary({});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->count, 3);
  EXPECT_EQ(m.archives.exportDir(), m.dir.path() / "Downloads");
  // The archive goes to the folder above the download folder, named from the sorted app names and
  // the Machine's fixed minute.
  EXPECT_EQ(first->file, m.dir.path() / "Downloads" / "Kelvane - Alpha, Beta, Gamma - 2025-03-07 14-05.zip");
  auto second = m.archives.exportLibrary({});
  ASSERT_TRUE(second);
  // A second export in the same minute takes the "(2)" name.
  EXPECT_EQ(second->file.filename(), "Kelvane - Alpha, Beta, Gamma - 2025-03-07 14-05 (2).zip");
  // Only the two archives remain, with no partial files beside them.
  EXPECT_EQ(filesBelow(m.dir.path() / "Downloads"),
            (std::set<std::string>{first->file.filename().string(), second->file.filename().string()}));

  auto entries = entriesOf(first->file);
  ASSERT_EQ(entries.size(), 3u);
  const char* order[] = {"Alpha", "Beta", "Gamma"};
  // Entries come sorted by app name whatever the download order, stored uncompressed, with each
  // file's modification time.
  for (std::size_t i = 0; i < 3; ++i) {
    fs::path file = m.app.libDir / ipaFileName(order[i], static_cast<std::int64_t>(i + 1), "buyer@example.com");
    EXPECT_EQ(entries[i].name, file.filename().string());
    EXPECT_EQ(entries[i].method, ZIP_CM_STORE);
    EXPECT_EQ(entries[i].bytes, fileBytes(file));
    auto mtime = std::chrono::file_clock::to_sys(fs::last_write_time(file));
    EXPECT_EQ(entries[i].mtime, std::chrono::system_clock::to_time_t(mtime)) << order[i];
  }
}

TEST_F(Transfer, ExportOfChosenFilesAndItsRefusals) {
  Machine m;
  EXPECT_EQ(m.archives.exportLibrary({}).error().text(), librarymsg::kNothingToExport);  // no library folder yet
  fs::path beta = m.download("Beta", 2);
  fs::create_directories(m.app.outDir);
  writeFile(m.app.outDir / "own.ipa", validIPA("Own"));
  writeFile(m.app.libDir / "notes.txt", "x");
  // Only files in the library with library names count. A file in the download folder, one outside
  // both folders, a non-IPA and the repeated beta are left out, which gives a count of 1.
  std::vector<std::string> chosen = {beta.string(), (m.app.outDir / "own.ipa").string(), "/etc/passwd",
                                     (m.app.libDir / "notes.txt").string(), beta.string()};
  auto exported = m.archives.exportLibrary(chosen);
  ASSERT_TRUE(exported) << exported.error().text();
  EXPECT_EQ(exported->count, 1);
  EXPECT_EQ(exported->file.filename(), "Kelvane - Beta - 2025-03-07 14-05.zip");
  EXPECT_EQ(entriesOf(exported->file).size(), 1u);

  // A relative path and a file outside the library give nothing to export.
  auto none = m.archives.exportLibrary({(m.app.outDir / "own.ipa").string(), "relative.ipa"});
  EXPECT_EQ(none.error().text(), librarymsg::kNothingToExport);

  // A chosen file that has gone cannot be read: it stays out like a damaged one, and is counted.
  fs::path gone = m.app.libDir / "Gone_9_aaaaaaaa.ipa";
  auto partly = m.archives.exportLibrary({beta.string(), gone.string()});
  ASSERT_TRUE(partly) << partly.error().text();
  EXPECT_EQ(partly->count, 1);
  EXPECT_EQ(entriesOf(partly->file).size(), 1u);
}

// Exported archives as other programs read them: Info-ZIP's unzip, 7-Zip and Python's zipfile,
// with a Cyrillic app name in the archive's name and in an entry.
TEST_F(Transfer, OtherReadersAcceptExportedArchives) {
  Machine m;
  // A 200,000-byte binary makes this entry larger than the others.
  m.download("Привет: мир", 7, 200'000);
  m.download("Alpha", 1);
  auto exported = m.archives.exportLibrary({});
  ASSERT_TRUE(exported) << exported.error().text();
  EXPECT_EQ(exported->file.filename(), "Kelvane - Alpha, Привет мир - 2025-03-07 14-05.zip");
  const std::string zip = shellQuote(exported->file.string());

  // A UTF-8 locale lets unzip print the Cyrillic entry name the test searches for.
  Ran unzip = run("LC_ALL=C.UTF-8 unzip -t " + zip);
  EXPECT_EQ(unzip.status, 0) << unzip.output;
  EXPECT_NE(unzip.output.find("No errors detected"), std::string::npos) << unzip.output;
  EXPECT_NE(unzip.output.find("Привет мир_7_"), std::string::npos) << unzip.output;
  Ran sevenZip = run("7z t " + zip);
  EXPECT_EQ(sevenZip.status, 0) << sevenZip.output;
  EXPECT_NE(sevenZip.output.find("Everything is Ok"), std::string::npos) << sevenZip.output;

  // zipfile: the CRCs, stored entries, the names and the times as the local clock reads them.
  std::string script =
      "import os, sys, time, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist():\n"
      "    assert i.compress_type == zipfile.ZIP_STORED, i\n"
      "    t = time.localtime(os.path.getmtime(os.path.join(sys.argv[2], i.filename)))\n"
      "    assert abs(time.mktime(i.date_time + (0, 0, -1)) - time.mktime(t)) <= 2, (i.date_time, t)\n"
      "    print(i.filename, i.file_size)\n";
  // In the script, the entry times are compared with the files' local times to within 2 s, the
  // resolution of DOS times in ZIP headers.
  writeFile(m.dir.path() / "check.py", script);
  Ran python = run("python3 " + shellQuote((m.dir.path() / "check.py").string()) + " " + zip + " " +
                   shellQuote(m.app.libDir.string()));
  EXPECT_EQ(python.status, 0) << python.output;
  fs::path cyrillic = m.app.libDir / platform::u8path(ipaFileName("Привет: мир", 7, "buyer@example.com"));
  EXPECT_NE(python.output.find(platform::utf8(cyrillic.filename()) + " " + std::to_string(fs::file_size(cyrillic))),
            std::string::npos)
      << python.output;
}

// An archive over 4 GiB (ZIP64 sizes and offsets) made of sparse files, so that neither the
// inputs nor the archive take real disk space.
TEST_F(Transfer, ArchivesOverFourGiBUseZip64) {
  TempDir dir;
  // 4 GiB plus 12345 bytes, so sizes and the next entry's offset exceed 32 bits.
  const std::uint64_t big = (std::uint64_t{4} << 30) + 12345;
  fs::path huge = dir.path() / "Huge_1_aaaaaaaa.ipa";
  {
    std::ofstream(huge, std::ios::binary) << "head";
    // Resizing leaves a hole, so the file takes almost no disk space; only the head and tail are
    // written.
    fs::resize_file(huge, big);
    std::fstream f(huge, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(big - 4));
    f << "tail";
  }
  fs::path small = dir.path() / "Small_2_aaaaaaaa.ipa";
  writeFile(small, "after the large one");
  fs::path zip = dir.path() / "big.zip";
  ASSERT_TRUE(writeArchive(zip, {huge, small}));
  EXPECT_GT(fs::file_size(zip), big);
  struct stat st {};
  ASSERT_EQ(::stat(zip.c_str(), &st), 0);
  // st_blocks counts 512-byte units. Under 64 MiB allocated shows writeArchive kept the holes
  // instead of writing zeros.
  EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, std::uint64_t{64} << 20)
      << "the archive should stay sparse";

  Ran unzip = run("unzip -t " + shellQuote(zip.string()));
  EXPECT_EQ(unzip.status, 0) << unzip.output;
  Ran sevenZip = run("7z t " + shellQuote(zip.string()));
  EXPECT_EQ(sevenZip.status, 0) << sevenZip.output;
  EXPECT_NE(sevenZip.output.find("Everything is Ok"), std::string::npos) << sevenZip.output;
  // Python checks the first entry's full size and that the second entry's header starts beyond
  // 2^32, which needs ZIP64 offsets.
  Ran python = run("python3 -c " +
                   shellQuote("import sys, zipfile\n"
                              "z = zipfile.ZipFile(sys.argv[1])\n"
                              "assert z.testzip() is None\n"
                              "a, b = z.infolist()\n"
                              "assert a.file_size == " +
                              std::to_string(big) +
                              " and a.compress_type == 0\n"
                              "assert b.header_offset > 2**32 and z.read(b) == b'after the large one'\n"
                              "print('ok')\n") +
                   " " + shellQuote(zip.string()));
  EXPECT_EQ(python.status, 0) << python.output;
  EXPECT_EQ(python.output, "ok\n");
}

TEST_F(Transfer, ALibraryMovesToAnotherComputerAndImportsOnce) {
  Machine a;
  a.download("Alpha", 1);
  a.download("Привет мир", 2, 100'000);
  a.download("Gamma", 3);
  auto exported = a.archives.exportLibrary({});
  ASSERT_TRUE(exported);

  Machine b;
  fs::create_directories(b.app.outDir);
  // importFolder scans the download folder, so the archive is copied there.
  fs::copy_file(exported->file, b.app.outDir / exported->file.filename());
  auto first = b.archives.importFolder();
  EXPECT_EQ(refusalText(first.status), "");
  EXPECT_EQ(first.result.Added, 3);
  EXPECT_EQ(first.result.Known, 0);
  EXPECT_EQ(first.result.Damaged, 0);
  EXPECT_EQ(first.result.Names, (std::vector<std::string>{"Alpha", "Gamma", "Привет мир"}));
  for (const auto& name : filesBelow(a.app.libDir))
    EXPECT_TRUE(fileBytes(b.app.libDir / name) == fileBytes(a.app.libDir / name)) << name;
  EXPECT_EQ(filesBelow(b.app.libDir), filesBelow(a.app.libDir));

  // The same archive again adds nothing: all three are already known.
  auto again = b.archives.importFolder();
  EXPECT_EQ(again.result.Added, 0);
  EXPECT_EQ(again.result.Known, 3);
  EXPECT_EQ(again.result.Damaged, 0);
  EXPECT_TRUE(again.result.Names.empty());
}

// Entry names are outside input: only the last element counts, hidden and unsafe names are
// refused, and nothing lands outside the library folder.
TEST_F(Transfer, ImportCountsEveryEntryAndKeepsToTheLibraryFolder) {
  Machine m;
  fs::create_directories(m.app.outDir);
  fs::create_directories(m.app.libDir);
  // An existing file under this name with other content, so the import must keep both.
  writeFile(m.app.libDir / "Other_11_aaaaaaaa.ipa", validIPA("Older"));  // same name, other content
  const std::string other = validIPA("Other");
  // Only the last path element counts, after either slash. Good, Win and Escape land in the
  // library. Other lands as Other_11_aaaaaaaa-2.ipa beside the older file. readme.txt is no
  // library name and is not counted. Three of the remaining entries are counted damaged.
  writeZip(m.app.outDir / "a.zip", {
                                       {"Payload/x/Good_10_aaaaaaaa.ipa", validIPA("Good")},
                                       {"Other_11_aaaaaaaa.ipa", other},
                                       {"Bad_12_aaaaaaaa.ipa", std::string("not a zip at all")},
                                       {"readme.txt", std::string("hello")},
                                       {"Folder_13_aaaaaaaa.ipa/", std::nullopt},
                                       {".Hidden_14_aaaaaaaa.ipa", validIPA("Hidden")},
                                       {"dir\\Win_15_aaaaaaaa.ipa", validIPA("Win")},
                                       {"C:Drive_16_aaaaaaaa.ipa", validIPA("Drive")},
                                       {"../../Escape_17_aaaaaaaa.ipa", validIPA("Escape")},
                                   });
  writeFile(m.app.outDir / "broken.zip", "PK\x03\x04 and nothing more");  // not opened: not counted
  writeFile(m.app.outDir / "Loose_18_aaaaaaaa.ipa", validIPA("Loose"));
  writeFile(m.app.outDir / "own.ipa", validIPA("Own"));  // no library name: stays out

  auto imported = m.archives.importFolder();
  EXPECT_TRUE(imported.status) << imported.status.error().text();
  EXPECT_EQ(imported.result.Added, 5);
  EXPECT_EQ(imported.result.Known, 0);
  EXPECT_EQ(imported.result.Damaged, 3);
  EXPECT_EQ(imported.result.Names, (std::vector<std::string>{"Loose", "Good", "Other", "Win", "Escape"}));
  EXPECT_EQ(filesBelow(m.dir.path() / "data"),
            (std::set<std::string>{"library/Other_11_aaaaaaaa.ipa", "library/Loose_18_aaaaaaaa.ipa",
                                   "library/Good_10_aaaaaaaa.ipa", "library/Other_11_aaaaaaaa-2.ipa",
                                   "library/Win_15_aaaaaaaa.ipa", "library/Escape_17_aaaaaaaa.ipa"}));
  EXPECT_TRUE(fileBytes(m.app.libDir / "Other_11_aaaaaaaa-2.ipa") == other);
  // Six library files plus a.zip, broken.zip, Loose and own.ipa; the import leaves its sources in
  // place.
  EXPECT_EQ(filesBelow(m.dir.path()).size(), 6u + 4u) << "nothing written beside the two folders";
}

TEST_F(Transfer, ImportLimitsOfOneArchive) {
  Machine m;
  fs::create_directories(m.app.outDir);
  // 1,001 library entries: the last is over the limit of one archive.
  const std::string ipa = validIPA("Tiny", 16);
  {
    int err = 0;
    zip_t* z = zip_open((m.app.outDir / "many.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    // 1,001 entries with libzip's default compression; only the first 1,000 may be taken.
    for (int i = 1; i <= 1001; ++i) {
      std::string name = "Tiny_" + std::to_string(i) + "_aaaaaaaa.ipa";
      zip_file_add(z, name.c_str(), zip_source_buffer(z, ipa.data(), ipa.size(), 0), 0);
    }
    ASSERT_EQ(zip_close(z), 0);
  }
  // An entry whose directory declares more than 8 GiB is not even opened.
  writeFile(m.app.outDir / "huge.zip",
            zipDeclaring("Huge_20_aaaaaaaa.ipa", validIPA("Huge"), (std::uint64_t{8} << 30) + 1));
  auto imported = m.archives.importFolder();
  EXPECT_EQ(imported.result.Added, 1000);
  // The 1,001st entry and the huge one are counted damaged.
  EXPECT_EQ(imported.result.Damaged, 2);
  EXPECT_FALSE(fs::exists(m.app.libDir / "Tiny_1001_aaaaaaaa.ipa"));
  EXPECT_FALSE(fs::exists(m.app.libDir / "Huge_20_aaaaaaaa.ipa"));

  // More bytes than the limit, whatever the file claims, are not taken either.
  Machine small(TransferLimits{.importFile = 10'000});
  fs::create_directories(small.app.outDir);
  writeFile(small.app.outDir / "Big_1_aaaaaaaa.ipa", validIPA("Big", 20'000));
  writeFile(small.app.outDir / "Fits_2_aaaaaaaa.ipa", validIPA("Fits", 16));
  auto limited = small.archives.importFolder();
  EXPECT_EQ(limited.result.Added, 1);
  EXPECT_EQ(limited.result.Damaged, 1);
  EXPECT_EQ(filesBelow(small.app.libDir), (std::set<std::string>{"Fits_2_aaaaaaaa.ipa"}));
}

// A valid IPA whose executable is `zeros` zero bytes, stored: an archive of it shrinks a
// thousandfold, as a bomb does, while the IPA itself would be taken.
std::string zerosIPA(const std::string& name, std::size_t zeros) {
  TempDir tmp;
  // The plist entry is written first, then the archive is reopened (flags 0 opens it as it is) to
  // add the binary stored.
  writeZip(tmp.path() / "x.ipa", {{"Payload/App.app/Info.plist",
                                   "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
                                   "<string>com.example.zeros</string><key>CFBundleDisplayName</key><string>" +
                                       name + "</string></dict></plist>"}});
  int err = 0;
  zip_t* z = zip_open((tmp.path() / "x.ipa").c_str(), 0, &err);
  std::string binary(zeros, '\0');
  zip_int64_t i = zip_file_add(z, "Payload/App.app/App", zip_source_buffer(z, binary.data(), binary.size(), 0), 0);
  zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
  zip_close(z);
  return fileBytes(tmp.path() / "x.ipa");
}

// Archives that would fill the disk: an entry that claims to expand more than 1000:1 is refused
// before anything is written, and an import stops while the disk keeps its reserve.
TEST_F(Transfer, ImportBombsAndTheDiskReserve) {
  Machine m;
  fs::create_directories(m.app.outDir);
  // 64 MiB of zeros, stored, so the IPA is about 64 MiB.
  const std::string ipa = zerosIPA("Zeros", 64 << 20);
  // writeZip compresses the entry by default, and the zeros shrink past the 1000:1 ratio.
  writeZip(m.app.outDir / "bomb.zip", {{"Zeros_32_aaaaaaaa.ipa", ipa}});
  ASSERT_LT(fs::file_size(m.app.outDir / "bomb.zip") * 1000, ipa.size()) << "the archive is a bomb";
  auto bomb = m.archives.importFolder();
  EXPECT_EQ(bomb.result.Damaged, 1);
  EXPECT_EQ(bomb.result.Added, 0);
  // Not even the library folder is created for a refused bomb.
  EXPECT_TRUE(filesBelow(m.dir.path() / "data").empty());

  // The same IPA stored as it is comes in: only the ratio refused it.
  fs::remove(m.app.outDir / "bomb.zip");
  {
    int err = 0;
    zip_t* z = zip_open((m.app.outDir / "plain.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    // Stored uncompressed, the ratio is about 1:1 and the same IPA is taken.
    zip_int64_t i = zip_file_add(z, "Zeros_32_aaaaaaaa.ipa", zip_source_buffer(z, ipa.data(), ipa.size(), 0), 0);
    zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
    ASSERT_EQ(zip_close(z), 0);
  }
  auto plain = m.archives.importFolder();
  EXPECT_EQ(plain.result.Added, 1);
  EXPECT_EQ(plain.result.Damaged, 0);

  // No disk has this much free: the import stops before its first file and says why.
  Machine full(TransferLimits{.keepFree = std::uint64_t{1} << 62});
  fs::create_directories(full.app.outDir);
  writeFile(full.app.outDir / "Loose_1_aaaaaaaa.ipa", validIPA("Loose"));
  writeZip(full.app.outDir / "a.zip", {{"Packed_2_aaaaaaaa.ipa", validIPA("Packed")}});
  auto stopped = full.archives.importFolder();
  EXPECT_EQ(refusalText(stopped.status), librarymsg::kImportNoSpace);
  EXPECT_EQ(stopped.result.Added, 0);
  EXPECT_TRUE(filesBelow(full.app.libDir).empty());
}

TEST_F(Transfer, ImportWithNothingToTake) {
  Machine m;
  // No download folder exists yet.
  auto missing = m.archives.importFolder();  // no download folder at all
  EXPECT_EQ(refusalText(missing.status), librarymsg::kNothingToImport);
  fs::create_directories(m.app.outDir);
  writeFile(m.app.outDir / "own.ipa", validIPA("Own"));
  // own.ipa has no library name and the archive holds no IPA, so there is nothing to import.
  writeZip(m.app.outDir / "photos.zip", {{"a.jpg", std::string("x")}});
  auto nothing = m.archives.importFolder();
  EXPECT_EQ(refusalText(nothing.status), librarymsg::kNothingToImport);
  EXPECT_EQ(nothing.result.Added + nothing.result.Known + nothing.result.Damaged, 0);
  EXPECT_TRUE(nothing.result.Names.empty());
}

TEST_F(Transfer, DropsSavedRefusedAndImported) {
  Machine source;
  source.download("Alpha", 1);
  auto exported = source.archives.exportLibrary({});
  ASSERT_TRUE(exported);
  TempDir tmp;
  writeZip(tmp.path() / "other.zip", {{"readme.txt", std::string("x")}});

  // A 300,000-byte limit on a drop, so the 300,001-byte case is refused.
  Machine m(TransferLimits{.dropFile = 300'000});
  const std::string own = validIPA("Own");
  struct Case {
    std::string name;
    std::string content;
    std::string savedAs;  // empty: nothing saved
    std::string error;
    int added = -1;  // -1: no import ran
  } cases[] = {
      {"notes.txt", "text", "", librarymsg::kUnsupportedDrop},
      {"noextension", "x", "", librarymsg::kUnsupportedDrop},
      {"MyApp.ipa", own, "MyApp.ipa", ""},
      {"MyApp.ipa", validIPA("Other"), "MyApp (2).ipa", ""},
      {"empty.ipa", "", "", librarymsg::kDropEmpty},
      {"big.ipa", std::string(300'001, 'x'), "", librarymsg::kDropTooLarge},
      {"C:\\Users\\me\\Ключ: App!.IPA", validIPA("Key"), "Ключ App.ipa", ""},
      {"../" + std::string(90, 'n') + ".ipa", validIPA("N"), std::string(80, 'n') + ".ipa", ""},
      {"...ipa", validIPA("Dots"), "file.ipa", ""},
      {".hidden.ipa", validIPA("Hidden"), "hidden.ipa", ""},
      {"CON.ipa", validIPA("Con"), "CON_.ipa", ""},
      {"nul.tar.ipa", validIPA("Nul"), "nul_.tar.ipa", ""},
      {"com1.ipa", validIPA("Com"), "com1_.ipa", ""},
      {"LPT9 .ipa", validIPA("Lpt"), "LPT9_.ipa", ""},
      {"Console.ipa", validIPA("Console"), "Console.ipa", ""},
      {"other.zip", fileBytes(tmp.path() / "other.zip"), "", librarymsg::kNotKelvaneArchive},
      {"Game_5_aaaaaaaa.ipa", validIPA("Game"), "Game_5_aaaaaaaa.ipa", "", 1},
      {exported->file.filename().string(), fileBytes(exported->file), exported->file.filename().string(), "", 1},
  };
  // The saved names so far, which the download folder must match after every case.
  std::set<std::string> expected;
  for (const auto& c : cases) {
    Dropped d = m.archives.saveDropped(c.name, bytesOf(c.content));
    EXPECT_EQ(refusalText(d.status), c.error) << c.name;
    EXPECT_EQ(d.name, c.savedAs) << c.name;
    EXPECT_EQ(d.result ? d.result->Added : -1, c.added) << c.name;
    if (!c.savedAs.empty()) expected.insert(c.savedAs);
    // What was refused left nothing; what was saved is there whole.
    EXPECT_EQ(filesBelow(m.app.outDir), expected) << c.name;
    if (!c.savedAs.empty()) {
      EXPECT_TRUE(fileBytes(m.app.outDir / platform::u8path(c.savedAs)) == c.content) << c.name;
    }
  }
  // The library holds the dropped Game file and Alpha from the dropped export; the owner part of
  // Alpha's name is accountKey of the buyer's address.
  EXPECT_EQ(filesBelow(m.app.libDir),
            (std::set<std::string>{"Game_5_aaaaaaaa.ipa", "Alpha_1_" + accountKey("buyer@example.com") + ".ipa"}));

  // The same bytes dropped again, under its own name or another: not kept twice, and the
  // answer names the file the folder has.
  for (const char* name : {"MyApp.ipa", "Копия.ipa"}) {
    // Same bytes as MyApp.ipa: reported as a duplicate under the existing name, with no new file.
    Dropped again = m.archives.saveDropped(name, bytesOf(own));
    EXPECT_TRUE(again.status) << name;
    EXPECT_TRUE(again.duplicate) << name;
    EXPECT_EQ(again.name, "MyApp.ipa") << name;
    EXPECT_EQ(filesBelow(m.app.outDir), expected) << name;
  }

  // A drop imports only itself, not the other archives that wait in the folder.
  writeZip(m.app.outDir / "waiting.zip", {{"Waiting_6_aaaaaaaa.ipa", validIPA("Waiting")}});
  Dropped one = m.archives.saveDropped("Next_7_aaaaaaaa.ipa", bytesOf(validIPA("Next")));
  ASSERT_TRUE(one.result);
  EXPECT_EQ(one.result->Names, std::vector<std::string>{"Next"});
  EXPECT_FALSE(fs::exists(m.app.libDir / "Waiting_6_aaaaaaaa.ipa"));
  fs::remove(m.app.outDir / "waiting.zip");
  // Both are removed so the folder again matches `expected` for the broken drop.
  fs::remove(m.app.outDir / "Next_7_aaaaaaaa.ipa");

  // A body that breaks off midway: its error, and nothing left.
  Dropped broken = m.archives.saveDropped("Half.ipa", [](const ByteSink& sink) -> Status {
    sink("first half");
    return fail("request body: the connection ended before the body did");
  });
  ASSERT_FALSE(broken.status);
  EXPECT_NE(broken.status.error().text().find("connection ended"), std::string::npos);
  EXPECT_EQ(filesBelow(m.app.outDir), expected);
}

// A disk that fills up: a small tmpfs where this process may mount one, else a file size
// limit that makes writes fail the same way.
class SmallDisk {
 public:
  // Mounting tmpfs needs privilege; when it fails, RLIMIT_FSIZE caps every file this process
  // writes at `bytes`. SIGXFSZ is ignored so that going over the cap fails the write instead of
  // killing the test. The old limit is saved so the destructor can restore it.
  explicit SmallDisk(const fs::path& at, std::size_t bytes) : dir(at) {
    fs::create_directories(dir);
    std::string options = "size=" + std::to_string(bytes);
    mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted) {
      std::signal(SIGXFSZ, SIG_IGN);
      ::getrlimit(RLIMIT_FSIZE, &saved_);
      rlimit small{bytes, saved_.rlim_max};
      ::setrlimit(RLIMIT_FSIZE, &small);
    }
  }
  ~SmallDisk() {
    if (mounted) {
      ::umount2(dir.c_str(), MNT_DETACH);
    } else {
      ::setrlimit(RLIMIT_FSIZE, &saved_);
    }
  }
  fs::path dir;
  bool mounted = false;

 private:
  // The process's file size limit from before, restored by the destructor.
  rlimit saved_{};
};

TEST_F(Transfer, AFullDiskLeavesNothingHalfWritten) {
  TempDir outside;
  // About 600,000 bytes, more than the 256 KiB disk can hold.
  const std::string ipa = validIPA("Large", 600'000);
  writeZip(outside.path() / "in.zip", {{"Large_1_aaaaaaaa.ipa", ipa}});
  Machine source;
  source.download("Large", 1, 600'000);

  // Import into a library on the small disk.
  Machine importer(TransferLimits{}, {}, outside.path() / "small" / "library");
  fs::create_directories(importer.app.outDir);
  fs::copy_file(outside.path() / "in.zip", importer.app.outDir / "in.zip");
  {
    SmallDisk disk(outside.path() / "small", 256 * 1024);
    auto imported = importer.archives.importFolder();
    // tmpfs reports its small free space, so the reserve check refuses at once. Under the size
    // limit the disk's real free space shows, the copy starts and fails, and the entry is counted
    // damaged.
    if (disk.mounted) {
      // The disk says how little room it has: the import does not start the copy.
      EXPECT_EQ(refusalText(imported.status), librarymsg::kImportNoSpace);
    } else {
      EXPECT_EQ(imported.result.Damaged, 1) << "file size limit";
    }
    EXPECT_EQ(imported.result.Added, 0);
    // Either way nothing is left on the disk.
    EXPECT_EQ(filesBelow(disk.dir), std::set<std::string>{});

    // A drop into a download folder on it.
    Machine dropper(TransferLimits{}, disk.dir / "Kelvane");
    Dropped d = dropper.archives.saveDropped("Large.ipa", bytesOf(ipa));
    ASSERT_FALSE(d.status);
    EXPECT_EQ(d.name, "");
    EXPECT_EQ(filesBelow(disk.dir), std::set<std::string>{});

    // An export whose archive would go onto it.
    Machine exporter(TransferLimits{}, disk.dir / "Kelvane", source.app.libDir);
    auto exported = exporter.archives.exportLibrary({});
    ASSERT_FALSE(exported);
    // The export's error carries the "export: " prefix.
    EXPECT_NE(exported.error().text().find("export: "), std::string::npos) << exported.error().text();
    EXPECT_EQ(filesBelow(disk.dir), std::set<std::string>{});
  }
}

}  // namespace
}  // namespace kelvane::library
