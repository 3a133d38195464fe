/*
 * Tests how Ipatool finds an existing ipatool executable, along with the helpers around it:
 * ToolBuild file-name rules, versionIn, decodeRelease, assetDigest, checksumField and
 * quotedWithEscapes. LocateTest gives each test empty program, data and PATH folders under a
 * temporary directory. It replaces PATH so only its own folder is searched, and restores the saved
 * value in TearDown. Copies are written with writeExecutable as shell scripts that print a
 * version. This lets locate, ready, path, managed and version be checked against real files as
 * they appear and disappear.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "ipatool/manager.h"
#include "ipatool/release.h"
#include "ipatool/status.h"
#include "ipatool/version.h"
#include "support/temp_dir.h"
#include "tool_files.h"

namespace kelvane::ipatool {

namespace fs = std::filesystem;
namespace {

class LocateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program = tmp.path() / "program";
    data = tmp.path() / "data";
    pathDir = tmp.path() / "path";
    fs::create_directories(program);
    fs::create_directories(pathDir);
    // getenv returns null when PATH is unset; that case is saved as an empty string so TearDown
    // always has a value to restore.
    savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", pathDir.c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", savedPath.c_str(), 1); }

  TempDir tmp;
  fs::path program, data, pathDir;
  std::string savedPath;
};

// With no copy in any searched place, every accessor reports empty, and the status built from the
// tool mirrors it.
TEST_F(LocateTest, NoCopyAnywhereIsNotReady) {
  Ipatool tool(data, program);
  EXPECT_FALSE(tool.ready());
  EXPECT_EQ(tool.path(), "");
  EXPECT_FALSE(tool.managed());
  EXPECT_EQ(tool.version(), "");
  IpatoolStatus status = ipatoolStatus(tool);
  EXPECT_FALSE(status.ready);
  EXPECT_EQ(status.path, "");
  EXPECT_EQ(status.version, "");
  EXPECT_FALSE(status.avoided);
}

// Each newly written copy takes over, which fixes the search order from first to last:
// program/ipatool, data/tools/ipatool, program/bin/ipatool, then PATH.
TEST_F(LocateTest, PlacesAreSearchedInOrder) {
  Ipatool tool(data, program, ToolBuild{"linux", "amd64"});
  writeExecutable(pathDir / "ipatool", versionScript("1.0.0"));
  EXPECT_EQ(tool.locate(), (pathDir / "ipatool").string());
  writeExecutable(program / "bin" / "ipatool", versionScript("1.0.1"));
  EXPECT_EQ(tool.locate(), (program / "bin" / "ipatool").string());
  writeExecutable(data / "tools" / "ipatool", versionScript("1.0.2"));
  EXPECT_EQ(tool.locate(), (data / "tools" / "ipatool").string());
  writeExecutable(program / "ipatool", versionScript("1.0.3"));
  EXPECT_EQ(tool.locate(), (program / "ipatool").string());
}

// Archives, their checksum files and builds for another CPU do not count as linux/amd64
// executables. Of two matching versioned builds the first by name wins, so 2.1.4 is picked over
// 2.1.5.
TEST_F(LocateTest, VersionedBuildsAreFoundButArchivesAreNot) {
  Ipatool tool(data, program, ToolBuild{"linux", "amd64"});
  writeExecutable(program / "ipatool-2.1.4-linux-amd64.tar.gz", "archive");
  writeExecutable(program / "ipatool-2.1.4-linux-amd64.tar.gz.sha256sum", "sum");
  writeExecutable(program / "ipatool-1.0.0-linux-arm64", "other cpu");
  EXPECT_EQ(tool.locate(), "");
  writeExecutable(program / "ipatool-2.1.4-linux-amd64", versionScript("2.1.4"));
  writeExecutable(program / "ipatool-2.1.5-linux-amd64", versionScript("2.1.5"));
  EXPECT_EQ(tool.locate(), (program / "ipatool-2.1.4-linux-amd64").string());  // ascending name order
  fs::create_directories(program / "ipatool");                                 // a folder is not a file
  EXPECT_EQ(tool.locate(), (program / "ipatool-2.1.4-linux-amd64").string());
}

// Once the remembered file is gone, each ready call searches again. managed is true only while the
// copy in data/tools is the one in use.
TEST_F(LocateTest, ReadyFindsACopyAgainWhenItsFileIsGone) {
  Ipatool tool(data, program);
  writeExecutable(program / "ipatool", versionScript("2.1.4"));
  ASSERT_TRUE(tool.ready());
  EXPECT_FALSE(tool.managed());
  EXPECT_EQ(tool.version(), "ipatool version 2.1.4\n");
  IpatoolStatus status = ipatoolStatus(tool);
  EXPECT_TRUE(status.ready);
  EXPECT_EQ(status.path, (program / "ipatool").string());

  writeExecutable(data / "tools" / "ipatool", versionScript("2.1.9"));
  fs::remove(program / "ipatool");
  ASSERT_TRUE(tool.ready());
  EXPECT_EQ(tool.path(), (data / "tools" / "ipatool").string());
  EXPECT_TRUE(tool.managed());

  fs::remove(data / "tools" / "ipatool");
  writeExecutable(pathDir / "ipatool", versionScript("3.0.0"));
  ASSERT_TRUE(tool.ready());
  EXPECT_EQ(tool.path(), (pathDir / "ipatool").string());
  EXPECT_FALSE(tool.managed());
}

// The script prints a line, touches a marker file and then sleeps for 300 s. version must
// therefore return what was printed before the run was cancelled.
TEST_F(LocateTest, VersionOfAHangingToolIsWhatItPrintedBeforeItWasKilled) {
  Ipatool tool(data, program);
  const fs::path marker = program / "printed";
  writeExecutable(program / "ipatool", "#!/bin/sh\necho partial\n: > '" + marker.string() + "'\nexec /bin/sleep 300\n");
  // Ended once it has printed, however long its start takes: a fixed limit could end it before.
  Cancel soon;
  // soon is captured by copy, so the test expects cancelling the copy inside the thread to reach
  // the version call. The 60 s bound stops the thread from waiting forever if the marker never
  // appears.
  std::thread ender([soon, marker] {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !fs::exists(marker) && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    soon.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(tool.version(soon), "partial\n");
  ender.join();
  // The bound is well under the script's 300 s sleep, showing the child was ended rather than
  // waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(120));  // not the 300 s sleep
}

// Windows builds add .exe to the managed name. The table expects .exe matched in any case while
// the ipatool prefix must be lower case; archives, other architectures and unrelated names are
// rejected.
TEST(ToolBuild, NamesOfExecutablesPerSystem) {
  ToolBuild win{"windows", "amd64"};
  EXPECT_EQ(win.archiveSuffix(), "-windows-amd64.tar.gz");
  EXPECT_EQ(win.checksumSuffix(), "-windows-amd64.tar.gz.sha256sum");
  EXPECT_EQ(win.managedName(), "ipatool.exe");
  ToolBuild lin{"linux", "arm64"};
  EXPECT_EQ(lin.managedName(), "ipatool");
  struct Case {
    const ToolBuild* build;
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {&win, "ipatool-2.1.4-windows-amd64.exe", true},
      {&win, "ipatool-2.1.4-windows-amd64.EXE", true},
      {&win, "ipatool.exe", true},
      {&win, "ipatool-2.1.4-windows-amd64.tar.gz", false},
      {&win, "Ipatool.exe", false},
      {&win, "readme.exe", false},
      {&lin, "ipatool", true},
      {&lin, "ipatool-2.1.4-linux-arm64", true},
      {&lin, "ipatool-2.1.4-linux-amd64", false},
      {&lin, "ipatool-2.1.4-linux-arm64.tar.gz", false},
      {&lin, "ipatool.md", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.build->isExecutableName(c.name), c.want) << c.name;
}

// versionIn returns the first run of three dot-separated numbers, skipping a leading v and
// ignoring later numbers. Text without such a run gives an empty string.
TEST(Version, TheFirstThreeNumbersInTheText) {
  EXPECT_EQ(versionIn("ipatool version 2.1.4\n"), "2.1.4");
  EXPECT_EQ(versionIn("v10.20.30-beta 1.2.3"), "10.20.30");
  EXPECT_EQ(versionIn("dev"), "");
}

// Unknown keys such as id and state are ignored, and a null digest becomes empty. Malformed JSON,
// or a wrong type for tag_name or assets, fails. assetDigest turns "sha256:AB" into "ab".
TEST(Release, DecodesOnlyTheKeysItReads) {
  auto r = decodeRelease(R"({"tag_name":"v2.1.4","id":7,"assets":[
      {"name":"a.tar.gz","browser_download_url":"http://x/a","digest":null,"size":12,"state":"uploaded"},
      {"name":"b","browser_download_url":"http://x/b","digest":"sha256:AB","size":3}]})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Tag, "v2.1.4");
  ASSERT_EQ(r->Assets.size(), 2u);
  EXPECT_EQ(r->Assets[0].Digest, "");
  EXPECT_EQ(r->Assets[0].Size, 12);
  EXPECT_EQ(assetDigest(r->Assets[1]), "ab");
  EXPECT_FALSE(decodeRelease("{not json"));
  EXPECT_FALSE(decodeRelease(R"({"tag_name":5})"));
  EXPECT_FALSE(decodeRelease(R"({"assets":{}})"));
}

// assetDigest drops a sha256 prefix in any case and lower-cases the rest. A bare prefix gives
// empty, and a value without the prefix is kept as is. checksumField lower-cases the first field
// after leading spaces. It gives empty for empty text, or when the 64 hex digits run straight into
// other characters.
TEST(Release, DigestsFromTheReleaseOrItsChecksumFile) {
  std::string hex(64, 'a');
  EXPECT_EQ(assetDigest(GhAsset{.Digest = "SHA256:" + std::string(64, 'B')}), std::string(64, 'b'));
  EXPECT_EQ(assetDigest(GhAsset{.Digest = "sha256:"}), "");
  EXPECT_EQ(assetDigest(GhAsset{.Digest = "sha25"}), "sha25");
  EXPECT_EQ(checksumField("  " + std::string(64, 'C') + "  ipatool.tar.gz\n"), std::string(64, 'c'));
  EXPECT_EQ(checksumField(hex + "x  file"), "");
  EXPECT_EQ(checksumField(""), "");
  EXPECT_EQ(quotedWithEscapes("nightly \"x\"\n"), R"("nightly \"x\"\n")");
}

}  // namespace
}  // namespace kelvane::ipatool
