// The Windows side of the process layer beyond children (those are tests/platform's, shared
// with Linux): the environment block, the own executable and the search path.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "platform/platform.h"
#include "platform/process.h"
#include "temp_folder.h"

namespace kelvane::platform {
namespace {

// The variable is removed before the checks run, so a failing expectation never leaves it set.
// Every listed entry must not start with '='.
TEST(Environment, ListsVariablesWithoutTheDriveEntries) {
  setEnv("KELVANE_LISTED", "значение");
  auto all = environment();
  unsetEnv("KELVANE_LISTED");
  EXPECT_NE(std::find(all.begin(), all.end(), "KELVANE_LISTED=значение"), all.end());
  for (const auto& e : all) EXPECT_NE(e.front(), '=') << e;
}

TEST(OwnExecutable, IsThisTestProgram) {
  auto self = ownExecutable();
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->is_absolute());
  EXPECT_EQ(self->filename(), L"kelvane_win_process_test.exe");
  EXPECT_TRUE(std::filesystem::is_regular_file(*self));
}

TEST(FindOnPath, SearchesPathWithAndWithoutExe) {
  TempFolder a(L"kelvane-path-a"), b(L"kelvane path b");
  for (auto p : {a.path() / L"tool.exe", b.path() / L"tool.exe", b.path() / L"script.cmd"})
    std::fclose(::_wfopen(p.c_str(), L"w"));
  std::filesystem::create_directory(a.path() / L"folder.exe");
  std::string saved = getEnv("PATH");
  // The leading ';' adds an empty PATH entry. The second folder's name has a space and is wrapped
  // in double quotes. "tool" must resolve to the first folder, which comes earlier in PATH.
  setEnv("PATH", ";" + a.path().string() + ";\"" + b.path().string() + "\"");
  struct Case {
    const char* name;
    std::optional<std::filesystem::path> want;
  };
  for (const Case& c :
       {Case{"tool", a.path() / L"tool.exe"}, Case{"tool.exe", a.path() / L"tool.exe"},
        Case{"script.cmd", b.path() / L"script.cmd"}, Case{"folder", std::nullopt}, Case{"missing", std::nullopt}}) {
    EXPECT_EQ(findOnPath(c.name), c.want) << c.name;
  }
  // EXPECT failures do not return early, so PATH is always put back here once the loop ends.
  setEnv("PATH", saved);
}

}  // namespace
}  // namespace kelvane::platform
