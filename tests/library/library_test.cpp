#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "core/log.h"
#include "library/library.h"
#include "support/outcome.h"
#include "support/temp_dir.h"

namespace kelvane::library {
namespace {

namespace fs = std::filesystem;
using kelvane::testing::refusalText;

// Letters and numbers of every script (Unicode categories L and N) stay, with the space, ".",
// "_" and "-"; everything else goes, and the ends are trimmed.
TEST(Names, CleaningKeepsLettersNumbersAndFourSigns) {
  std::pair<const char*, const char*> clean[] = {
      {"Clash: Royale!", "Clash Royale"},
      {"Привет, мир! ", "Привет мир"},
      {"!!!", ""},
      {"a_b-c.d 1", "a_b-c.d 1"},
      {"日本語アプリ™", "日本語アプリ"},
      {"  two  spaces  ", "two  spaces"},
      {"a/b\\c:d*e?f\"g<h>i|j", "abcdefghij"},                           // no path separators or reserved signs
      {"tab\tnew\nline", "tabnewline"},                                  // only the plain space is a space
      {"no\u00A0break\u3000wide", "nobreakwide"},                        // other spaces (Zs) go
      {"e\u0301cole", "ecole"},                                          // a combining accent (Mn) goes
      {"\u01C5\u02B0\u00AA", "\u01C5\u02B0\u00AA"},                      // title case, modifier and other letters
      {"x\u00B2 \u2167 \u0663 \u00BD", "x\u00B2 \u2167 \u0663 \u00BD"},  // numbers: No, Nl, Nd
      {"\uFF21\uFF22\uFF11", "\uFF21\uFF22\uFF11"},                      // full-width letters and digits
      {"\U0001D49Cpp \U00020000", "\U0001D49Cpp \U00020000"},            // letters beyond the first plane
      {"Fun \U0001F600\u2764\uFE0F Game", "Fun  Game"},                  // emoji and variation selectors go
      {"\u0628\u0650\u0633\u0652\u0645", "\u0628\u0633\u0645"},          // Arabic letters stay, vowel marks go
      {"bad\xFF\xC0\x80"
       "bytes\xE2\x82",
       "badbytes"},                                  // invalid UTF-8 goes
      {"\u200Bzero\u200Dwidth\uFEFF", "zerowidth"},  // format characters (Cf) go
      {"..", ".."},
  };
  for (auto [in, want] : clean) EXPECT_EQ(cleanName(in), want) << in;
}

TEST(Names, KeysAndOwnerParts) {
  EXPECT_EQ(accountKey("abc"), "ba7816bf");
  EXPECT_EQ(accountKey("  ABC \n"), "ba7816bf");
  EXPECT_EQ(ipaFileName("Clash: Royale!", 42, "abc"), "Clash Royale_42_ba7816bf.ipa");

  struct Case {
    const char* file;
    const char* name;
    std::int64_t id;
    const char* owner;
  } parts[] = {
      {"Game_123_ab12cd34.ipa", "Game", 123, "ab12cd34"},
      {"My_App_2_123_ab12cd34.ipa", "My_App_2", 123, "ab12cd34"},
      {"A_1_2_.ipa", "A", 1, "2_"},
      {"plain.ipa", "", 0, ""},
      {"Game_x_owner.ipa", "", 0, ""},
      {"Game_123_owner.zip", "", 0, ""},
  };
  for (const auto& c : parts) {
    OwnerParts p = ownerParts(c.file);
    EXPECT_EQ(p.name, c.name) << c.file;
    EXPECT_EQ(p.id, c.id) << c.file;
    EXPECT_EQ(p.owner, c.owner) << c.file;
  }
  EXPECT_TRUE(isAccountKey("ab12cd34"));
  EXPECT_FALSE(isAccountKey("AB12CD34"));
  EXPECT_FALSE(isAccountKey("oldowner"));
}

class LibraryTest : public ::testing::Test {
 protected:
  LibraryTest()
      : app(Folders{dir.path() / "data", dir.path() / "out", dir.path() / "data" / "library"}),
        lib(app, [this](const fs::path& p) -> Result<MetaEntry> {
          ++reads[p.filename().string()];
          if (p.filename() == "broken.ipa") return fail("не похоже на IPA: zip");
          return MetaEntry{0, 0, "Игра", "buyer@mail.ru", "com.example." + p.stem().string(), "1.0"};
        }) {
    fs::create_directories(app.libDir / "incoming");
    fs::create_directories(app.outDir);
  }

  void put(const fs::path& p, std::size_t size, int ageSeconds) {
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(ageSeconds));
  }

  TempDir dir;
  App app;
  std::map<std::string, int> reads;
  Library lib;
};

TEST_F(LibraryTest, ListsBothFoldersNewestFirstWithCachedMetadata) {
  put(app.libDir / "Game_123_ab12cd34.ipa", 10, 100);
  put(app.outDir / "own.IPA", 20, 10);
  put(app.outDir / "broken.ipa", 30, 50);
  put(app.outDir / "notes.txt", 5, 1);
  put(app.libDir / "incoming" / "partial.ipa", 5, 1);

  auto files = lib.listFiles();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].name, "own.IPA");
  EXPECT_EQ(files[1].name, "broken.ipa");
  EXPECT_EQ(files[2].name, "Game_123_ab12cd34.ipa");
  EXPECT_TRUE(files[2].library);
  EXPECT_FALSE(files[0].library);
  EXPECT_EQ(files[0].appleID, "bu***@mail.ru");
  EXPECT_EQ(files[0].title, "Игра");
  EXPECT_EQ(files[1].title, "");
  EXPECT_EQ(files[1].bundle, "");

  lib.listFiles();
  EXPECT_EQ(reads["broken.ipa"], 1) << "an unreadable file is not read again while unchanged";
  EXPECT_EQ(reads["own.IPA"], 1);
  put(app.outDir / "own.IPA", 21, 10);  // same name and second, other size
  lib.listFiles();
  EXPECT_EQ(reads["own.IPA"], 2);

  EXPECT_EQ(downloadedIDs(files, "someone@else"), std::vector<std::int64_t>{});
  // An own file with an owner-shaped name is not the library's.
  put(app.outDir / "Other_7_ab12cd34.ipa", 1, 1);
  std::vector<FileEntry> withOwn = lib.listFiles();
  std::vector<FileEntry> onlyKey = withOwn;
  for (auto& f : onlyKey) f.name = f.library ? "Game_123_" + accountKey("me@x") + ".ipa" : f.name;
  EXPECT_EQ(downloadedIDs(onlyKey, " ME@x "), std::vector<std::int64_t>{123});
}

TEST_F(LibraryTest, OnlyIPAsDirectlyInTheTwoFoldersAreManaged) {
  struct Case {
    fs::path path;
    bool allowed;
  } cases[] = {
      {app.outDir / "a.ipa", true},
      {app.libDir / "B.IPA", true},
      {app.outDir / "sub" / ".." / "c.ipa", true},
      {app.libDir / "incoming" / "d.ipa", false},
      {app.outDir / "a.zip", false},
      {dir.path() / "a.ipa", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lib.managedFile(c.path.string()).second, c.allowed) << c.path;

  EXPECT_EQ(refusalText(lib.deleteFile((dir.path() / "x.ipa").string())),
            "Можно удалять только файлы из папки загрузок");
  EXPECT_EQ(refusalText(lib.deleteFile((app.outDir / "x.txt").string())),
            "Можно удалять только файлы из папки загрузок");
  put(app.outDir / "gone.ipa", 1, 1);
  EXPECT_EQ(refusalText(lib.deleteFile((app.outDir / "gone.ipa").string())), "");
  EXPECT_FALSE(fs::exists(app.outDir / "gone.ipa"));
  auto gone = lib.deleteFile((app.outDir / "gone.ipa").string());
  ASSERT_FALSE(gone) << "a missing file reports its failure";
  EXPECT_NE(gone.error().code(), ErrorCode::refused) << gone.error().text();

  // Only regular files are files: a link named like an IPA may lead anywhere, and a folder
  // with such a name is no app.
  // (Wine has no symbolic links; there the folder alone is tried.)
  put(dir.path() / "elsewhere.ipa", 1, 1);
  std::error_code linkError;
  fs::create_symlink(dir.path() / "elsewhere.ipa", app.outDir / "link.ipa", linkError);
  fs::create_directories(app.outDir / "x.ipa" / "inside");
  std::vector<std::string> tried{"x.ipa"};
  if (!linkError) tried.push_back("link.ipa");
  for (const auto& name : tried) {
    EXPECT_FALSE(lib.managedFile((app.outDir / name).string()).second) << name;
    EXPECT_EQ(refusalText(lib.deleteFile((app.outDir / name).string())), "Можно удалять только файлы из папки загрузок")
        << name;
  }
  EXPECT_TRUE(fs::exists(dir.path() / "elsewhere.ipa"));
  if (!linkError) {
    EXPECT_TRUE(fs::is_symlink(app.outDir / "link.ipa"));
  }
  EXPECT_TRUE(fs::exists(app.outDir / "x.ipa" / "inside"));
}

TEST_F(LibraryTest, ClearingWaitsForDownloadsAndLeavesOtherFiles) {
  put(app.libDir / "A_1_ab12cd34.ipa", 1, 1);
  put(app.libDir / "B_2_ab12cd34.ipa", 1, 1);
  put(app.libDir / "readme.txt", 1, 1);
  auto job = app.addJob(JobKind::download, "d");
  auto refused = lib.clearLibrary();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::refused);
  EXPECT_EQ(refused.error().text(), "Дождитесь окончания скачивания и установки");
  EXPECT_TRUE(fs::exists(app.libDir / "A_1_ab12cd34.ipa"));

  app.update(job, [](Job& j) { j.Done = true; });
  auto cleared = lib.clearLibrary();
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->removed, 2);
  EXPECT_TRUE(cleared->lastFailure);
  EXPECT_TRUE(fs::exists(app.libDir / "readme.txt"));
  EXPECT_TRUE(fs::exists(app.libDir / "incoming"));
}

TEST_F(LibraryTest, OldNamesGetTheOwnerKeyOfTheirPurchaser) {
  ASSERT_TRUE(openLog(dir.path() / "kelvane.log"));
  auto logText = [this] {
    std::ifstream in(dir.path() / "kelvane.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  Library renamer(app, [](const fs::path& p) -> Result<MetaEntry> {
    if (p.filename() == "Bad_5_someone.ipa") return fail("damaged");
    return MetaEntry{0, 0, "", "abc", "", ""};
  });
  put(app.libDir / "Game_123_oldowner.ipa", 1, 1);
  put(app.libDir / "Bad_5_someone.ipa", 1, 1);
  put(app.libDir / "Kept_9_ab12cd34.ipa", 1, 1);
  // Numbered copies made by an import or a drop already carry their owner's key.
  put(app.libDir / "Kept_9_ab12cd34-2.ipa", 2, 1);
  put(app.libDir / "Kept_9_ab12cd34 (3).ipa", 3, 1);
  // An old name whose new name is taken: neither file may go.
  put(app.libDir / "Other_7_ba7816bf.ipa", 4, 1);
  put(app.libDir / "Other_7_someone.ipa", 5, 1);
  renamer.renameOldFiles();
  EXPECT_TRUE(fs::exists(app.libDir / "Game_123_ba7816bf.ipa"));
  EXPECT_FALSE(fs::exists(app.libDir / "Game_123_oldowner.ipa"));
  EXPECT_TRUE(fs::exists(app.libDir / "Bad_5_someone.ipa"));
  EXPECT_TRUE(fs::exists(app.libDir / "Kept_9_ab12cd34.ipa"));
  EXPECT_EQ(fs::file_size(app.libDir / "Kept_9_ab12cd34-2.ipa"), 2u);
  EXPECT_EQ(fs::file_size(app.libDir / "Kept_9_ab12cd34 (3).ipa"), 3u);
  EXPECT_EQ(fs::file_size(app.libDir / "Other_7_ba7816bf.ipa"), 4u);
  EXPECT_EQ(fs::file_size(app.libDir / "Other_7_someone.ipa"), 5u);
  EXPECT_NE(logText().find("rename 7: Other_7_ba7816bf.ipa already exists"), std::string::npos) << logText();
}

// The listing is kept between calls and read again only when a folder changes; every change a
// user can make shows at the very next call, without waiting for the clock.
class ListingTest : public ::testing::Test {
 protected:
  ListingTest()
      : app(Folders{dir.path() / "data", dir.path() / "out", dir.path() / "data" / "library"}),
        lib(app, [this](const fs::path& p) -> Result<MetaEntry> {
          ++reads;
          std::ifstream in(p, std::ios::binary);
          std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          return MetaEntry{0, 0, text, "", "", ""};  // the title is what the file holds
        }) {
    fs::create_directories(app.libDir);
    fs::create_directories(app.outDir);
  }

  // Name, size and title of every listed file, in name order.
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    for (const auto& f : lib.listFiles())
      out.push_back(f.name + " " + std::to_string(f.size) + " " + f.title + (f.library ? " L" : ""));
    std::sort(out.begin(), out.end());
    return out;
  }
  void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  // Sets a file's (or folder's) time to a whole second. The mingw runtime cannot set a folder's
  // time (it opens folders without backup semantics); there the folder is left to age past the
  // listing's 2-second trust window instead.
  static void stamp(const fs::path& p, fs::file_time_type t) {
    std::error_code ec;
    fs::last_write_time(p, t, ec);
    if (!ec) return;
    ASSERT_TRUE(fs::is_directory(p)) << ec.message();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  }
  static fs::file_time_type thisSecond() {
    auto now = fs::file_time_type::clock::now();
    return now - (now.time_since_epoch() % std::chrono::seconds(1));
  }

  TempDir dir;
  App app;
  int reads = 0;
  Library lib;
};

TEST_F(ListingTest, EveryChangeShowsAtTheNextCall) {
  const fs::path a = app.outDir / "a.ipa", lib1 = app.libDir / "L_1_ab12cd34.ipa";
  fs::file_time_type second;
  struct Step {
    const char* change;
    std::function<void()> make;
    std::vector<std::string> want;
  } steps[] = {
      {"added", [&] { write(a, "one"); }, {"a.ipa 3 one"}},
      {"added to the library", [&] { write(lib1, "lib"); }, {"L_1_ab12cd34.ipa 3 lib L", "a.ipa 3 one"}},
      {"rewritten in place, same size and second",
       [&] {
         second = thisSecond();
         stamp(a, second);
         lib.listFiles();
         write(a, "two");
         stamp(a, second);
       },
       {"L_1_ab12cd34.ipa 3 lib L", "a.ipa 3 two"}},
      {"replaced by a rename, same size and second",
       [&] {
         write(app.outDir / "new.tmp", "six");
         stamp(app.outDir / "new.tmp", second);
         fs::rename(app.outDir / "new.tmp", a);
       },
       {"L_1_ab12cd34.ipa 3 lib L", "a.ipa 3 six"}},
      {"renamed", [&] { fs::rename(a, app.outDir / "b.IPA"); }, {"L_1_ab12cd34.ipa 3 lib L", "b.IPA 3 six"}},
      {"grown in place",
       [&] { std::ofstream(app.outDir / "b.IPA", std::ios::app) << "+"; },
       {"L_1_ab12cd34.ipa 3 lib L", "b.IPA 4 six+"}},
      {"removed", [&] { fs::remove(app.outDir / "b.IPA"); }, {"L_1_ab12cd34.ipa 3 lib L"}},
      {"library folder removed", [&] { fs::remove_all(app.libDir); }, {}},
      {"library folder made again",
       [&] {
         fs::create_directories(app.libDir);
         write(app.libDir / "M_2_ab12cd34.ipa", "again");
       },
       {"M_2_ab12cd34.ipa 5 again L"}},
  };
  EXPECT_EQ(listed(), std::vector<std::string>{});
  for (auto& step : steps) {
    // The folders' own times put well in the past first, as they are when nothing was added
    // or removed for a while: then only the folder's watch can tell of a file changed in place.
    for (const auto& folder : {app.outDir, app.libDir})
      if (fs::exists(folder)) stamp(folder, thisSecond() - std::chrono::seconds(60));
    listed();
    step.make();
    EXPECT_EQ(listed(), step.want) << step.change;
  }
}

TEST_F(ListingTest, AnUnchangedListingIsHandedOutAgainWithoutReadingAnything) {
  for (int i = 0; i < 20; ++i) write(app.libDir / ("A_" + std::to_string(i) + "_ab12cd34.ipa"), "x");
  write(app.outDir / "own.ipa", "y");
  // Times well in the past, as they are once the files have been there for a while.
  const auto past = thisSecond() - std::chrono::seconds(60);
  for (const auto& f : fs::directory_iterator(app.libDir)) stamp(f.path(), past);
  stamp(app.outDir / "own.ipa", past);
  stamp(app.libDir, past);
  stamp(app.outDir, past);

  auto first = lib.files();
  ASSERT_EQ(first->size(), 21u);
  EXPECT_EQ(reads, 21);
  EXPECT_EQ(lib.files(), first) << "nothing changed: the same list";
  EXPECT_EQ(reads, 21);

  // A change in one folder: the new list, with nothing read again but the new file.
  write(app.outDir / "second.ipa", "z");
  auto second = lib.files();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->size(), 22u);
  EXPECT_EQ(second->front().name, "second.ipa") << "newest first";
  EXPECT_EQ(reads, 22);
}

}  // namespace
}  // namespace kelvane::library
