/*
 * Checks that the preferences file is used only when every known field holds an allowed value,
 * with the defaults taken otherwise. It also checks that saving through App writes compact two-key
 * JSON, readable and writable only by the owner on POSIX, which loads back unchanged.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/app.h"
#include "core/prefs.h"
#include "support/temp_dir.h"

namespace kelvane {
namespace {

TEST(Prefs, LoadingKeepsOnlyFullyValidFiles) {
  TempDir dir;
  struct Case {
    const char* file;  // nullptr: no file
    // Expected result. One wrong field, such as "Dark" or lang "de", drops the whole file to the
    // defaults, while an unknown key like "extra" is ignored.
    Prefs want;
  } cases[] = {
      {nullptr, {"system", ""}},
      {R"({"theme":"light"})", {"light", ""}},
      {R"({"theme":"Dark","lang":"en"})", {"system", ""}},
      {R"({"theme":"dark","lang":"de"})", {"system", ""}},
      {R"({"theme":"dark","lang":"en","extra":1})", {"dark", "en"}},
      {R"({"theme":5})", {"system", ""}},
      {"not json", {"system", ""}},
      {R"(["dark"])", {"system", ""}},
  };
  for (const auto& c : cases) {
    auto file = dir.path() / "settings.json";
    // Each case starts without a file, so the nullptr case really reads a missing file rather than
    // the one left by the previous case.
    std::filesystem::remove(file);
    // The temporary stream is flushed and closed at the end of this statement, before readPrefs
    // opens the file.
    if (c.file) std::ofstream(file) << c.file;
    EXPECT_EQ(readPrefs(file), c.want) << (c.file ? c.file : "(none)");
  }
}

TEST(Prefs, SaveWritesTwoKeysThemeFirstPrivately) {
  TempDir dir;
  App app(Folders{dir.path(), dir.path() / "out", dir.path() / "library"});
  ASSERT_TRUE(app.setPrefs(Prefs{"dark", "en"}));
  {
    std::lock_guard lock(app.mu);
    EXPECT_EQ(app.prefs, (Prefs{"dark", "en"}));
  }
  std::ifstream in(dir.path() / "settings.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, R"({"theme":"dark","lang":"en"})");
  auto perms = std::filesystem::status(dir.path() / "settings.json").permissions();
#ifdef _WIN32
  // Windows keeps only the read-only bit; the folder's access list is the protection there.
  EXPECT_NE(perms & std::filesystem::perms::owner_write, std::filesystem::perms::none);
#else
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.json.new"));
  app.loadPrefs();
  EXPECT_EQ(app.prefs, (Prefs{"dark", "en"}));
}

}  // namespace
}  // namespace kelvane
