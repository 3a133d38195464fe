#include <gtest/gtest.h>

#include <fstream>

#include "library/library.h"
#include "support/temp_dir.h"

namespace kelvane::library {
namespace {

namespace fs = std::filesystem;

TEST(Names, KeysCleaningAndOwnerParts) {
  EXPECT_EQ(accountKey("abc"), "ba7816bf");
  EXPECT_EQ(accountKey("  ABC \n"), "ba7816bf");
  std::pair<const char*, const char*> clean[] = {
      {"Clash: Royale!", "Clash Royale"}, {"Привет, мир! ", "Привет мир"}, {"!!!", ""}, {"a_b-c.d 1", "a_b-c.d 1"},
      {"日本語アプリ™", "日本語アプリ"}};
  for (auto [in, want] : clean) EXPECT_EQ(cleanName(in), want) << in;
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
  EXPECT_EQ(files[0].Name, "own.IPA");
  EXPECT_EQ(files[1].Name, "broken.ipa");
  EXPECT_EQ(files[2].Name, "Game_123_ab12cd34.ipa");
  EXPECT_TRUE(files[2].Library);
  EXPECT_FALSE(files[0].Library);
  EXPECT_EQ(files[0].AppleID, "bu***@mail.ru");
  EXPECT_EQ(files[0].Title, "Игра");
  EXPECT_EQ(files[1].Title, "");
  EXPECT_EQ(files[1].Bundle, "");
  EXPECT_EQ(fileJSON(files[1]).dump().find("title"), std::string::npos);
  EXPECT_EQ(fileJSON(files[2])["library"], true);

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
  for (auto& f : onlyKey) f.Name = f.Library ? "Game_123_" + accountKey("me@x") + ".ipa" : f.Name;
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

  EXPECT_EQ(lib.deleteFile((dir.path() / "x.ipa").string()), "Можно удалять только файлы из папки загрузок");
  EXPECT_EQ(lib.deleteFile((app.outDir / "x.txt").string()), "Можно удалять только файлы из папки загрузок");
  put(app.outDir / "gone.ipa", 1, 1);
  EXPECT_EQ(lib.deleteFile((app.outDir / "gone.ipa").string()), "");
  EXPECT_FALSE(fs::exists(app.outDir / "gone.ipa"));
  EXPECT_FALSE(lib.deleteFile((app.outDir / "gone.ipa").string()).empty()) << "a missing file reports its failure";
}

TEST_F(LibraryTest, ClearingWaitsForDownloadsAndLeavesOtherFiles) {
  put(app.libDir / "A_1_ab12cd34.ipa", 1, 1);
  put(app.libDir / "B_2_ab12cd34.ipa", 1, 1);
  put(app.libDir / "readme.txt", 1, 1);
  auto job = app.addJob("download", "d");
  auto refused = lib.clearLibrary();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Дождитесь окончания скачивания и установки");
  EXPECT_TRUE(fs::exists(app.libDir / "A_1_ab12cd34.ipa"));

  app.update(job, [](Job& j) { j.Done = true; });
  auto cleared = lib.clearLibrary();
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->removed, 2);
  EXPECT_FALSE(cleared->error);
  EXPECT_TRUE(fs::exists(app.libDir / "readme.txt"));
  EXPECT_TRUE(fs::exists(app.libDir / "incoming"));
}

TEST_F(LibraryTest, OldNamesGetTheOwnerKeyOfTheirPurchaser) {
  Library renamer(app, [](const fs::path& p) -> Result<MetaEntry> {
    if (p.filename() == "Bad_5_someone.ipa") return fail("damaged");
    return MetaEntry{0, 0, "", "abc", "", ""};
  });
  put(app.libDir / "Game_123_oldowner.ipa", 1, 1);
  put(app.libDir / "Bad_5_someone.ipa", 1, 1);
  put(app.libDir / "Kept_9_ab12cd34.ipa", 1, 1);
  renamer.renameOldFiles();
  EXPECT_TRUE(fs::exists(app.libDir / "Game_123_ba7816bf.ipa"));
  EXPECT_FALSE(fs::exists(app.libDir / "Game_123_oldowner.ipa"));
  EXPECT_TRUE(fs::exists(app.libDir / "Bad_5_someone.ipa"));
  EXPECT_TRUE(fs::exists(app.libDir / "Kept_9_ab12cd34.ipa"));
}

}  // namespace
}  // namespace kelvane::library
