/*
 * Exercises Ipatool::fetch against the fixture's local release server. Each test publishes a
 * release with setRelease or publish, calls fetch with a Cancel and sometimes a progress callback,
 * and checks the returned tag or error text. A success must leave one executable at
 * data/tools/ipatool with mode 0755. Every failure must leave an earlier managed copy byte for
 * byte as it was, with nothing else left in the tools folder. chosenRelease is checked on its own
 * for how a release is picked from the listing.
 */
#include <sys/stat.h>

#include "ipatool/manager.h"
#include "release_fixture.h"

namespace kelvane::ipatool {

namespace fs = std::filesystem;
namespace {

using FetchTest = ReleaseFixture;

TEST_F(FetchTest, InstallsTheVerifiedBuildAsTheManagedExecutable) {
  std::string archive = goodArchive();
  // Published in upper case and with its algorithm prefix.
  std::string digest = doubles::sha256Hex(archive);
  // Upper-casing the hex and adding an upper-case algorithm prefix makes the test expect the
  // digest comparison to ignore case and strip the prefix.
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  publish("v2.2.0", archive, "SHA256:" + digest);
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  // Every (done, total) pair reported during the download is kept. The last one must equal the
  // archive size in both places, e.g. (n, n) for an n-byte archive.
  auto tag = tool.fetch(Cancel(), [&](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); });
  ASSERT_TRUE(tag) << tag.error().text();
  EXPECT_EQ(*tag, "v2.2.0");
  EXPECT_EQ(tool.path(), managed().string());
  EXPECT_TRUE(tool.managed());
  EXPECT_EQ(tool.version(), "ipatool version 2.2.0\n");
  struct stat st {};
  ASSERT_EQ(::stat(managed().c_str(), &st), 0);
  // Masking with 0777 keeps only the permission bits, so the file-type bits of st_mode cannot
  // spoil the 0755 comparison.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(),
            std::make_pair(static_cast<std::int64_t>(archive.size()), static_cast<std::int64_t>(archive.size())));
  // Only the executable stays behind.
  std::vector<std::string> left;
  // Lists what remains in data/tools. The downloaded archive and anything unpacked from it must be
  // gone, leaving only the executable.
  for (const auto& e : fs::directory_iterator(data / "tools")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"ipatool"});
}

TEST_F(FetchTest, DigestFromTheChecksumAssetWhenTheReleaseHasNone) {
  std::string archive = goodArchive();
  // Runs once with an empty published digest and once with none at all. Both must fall back to the
  // checksum asset, whose first field is the archive's hex digest.
  for (std::optional<std::string> published : {std::optional<std::string>(""), std::optional<std::string>()}) {
    server.setRelease("v2.2.0", {{kArchive, archive, published},
                                 {kChecksum, doubles::sha256Hex(archive) + "  " + kArchive + "\n", ""}});
    auto tag = tool.fetch(Cancel());
    ASSERT_TRUE(tag) << tag.error().text();
  }
  // Only the archive asset is counted, by name, so one download per loop pass gives 2.
  EXPECT_EQ(server.downloads(kArchive), 2);
}

TEST_F(FetchTest, FailuresLeaveTheInstalledExecutableUntouched) {
  writeExecutable(managed(), versionScript("2.1.0"));
  const std::string before = readAll(managed());
  std::string good = goodArchive();
  std::string readmeOnly = doubles::makeTarGz({{"README.md", "read me"}});
  std::string notGzip = "this is not an archive";
  std::string corrupted = good;
  // XOR with 0x55 changes the middle byte, so the downloaded bytes no longer hash to the published
  // digest of the good archive.
  corrupted[corrupted.size() / 2] ^= 0x55;

  // One failure scenario: the assets to publish, the expected start of the error text, and how
  // many times the archive itself must be fetched. A count of 0 means the failure is expected
  // before any archive download.
  struct Case {
    const char* what;
    std::vector<doubles::ReleaseAsset> assets;
    std::string wantPrefix;
    int archiveDownloads;
  };
  // In the corrupted case the message must show the first 12 hex digits of the digest actually
  // downloaded, not the published one.
  std::vector<Case> cases = {
      {"no digest anywhere", {{kArchive, good, ""}}, "не удалось получить контрольную сумму релиза", 0},
      {"checksum file without a digest",
       {{kArchive, good, ""}, {kChecksum, "deadbeef  x\n", ""}},
       "не удалось получить контрольную сумму релиза",
       0},
      {"corrupted download",
       {{kArchive, corrupted, "sha256:" + doubles::sha256Hex(good)}},
       "контрольная сумма не совпала (" + doubles::sha256Hex(corrupted).substr(0, 12) + "…)",
       1},
      {"archive without the tool",
       {{kArchive, readmeOnly, doubles::sha256Hex(readmeOnly)}},
       "в архиве не найден исполняемый файл ipatool",
       1},
      {"not gzip", {{kArchive, notGzip, doubles::sha256Hex(notGzip)}}, "archive: ", 1},
      {"no build for this system",
       {{"ipatool-2.2.0-windows-amd64.tar.gz", good, doubles::sha256Hex(good)}},
       "в релизе v2.2.0 нет сборки для linux/amd64",
       0},
  };
  for (const auto& c : cases) {
    // A new server per case makes its download counts start from zero. The two environment
    // settings are then pointed at it, so fetch reaches this server instead of the fixture's.
    doubles::ReleaseServer own;  // fresh download counts per case
    ::setenv("KELVANE_GITHUB_API", own.apiBase().c_str(), 1);
    ::setenv("KELVANE_IPATOOL_OWNER", own.owner().c_str(), 1);
    own.setRelease("v2.2.0", c.assets);
    auto tag = tool.fetch(Cancel());
    ASSERT_FALSE(tag) << c.what;
    // Only the prefix is compared, because some messages go on past it, such as the decoder's text
    // after "archive: ".
    EXPECT_EQ(tag.error().text().substr(0, c.wantPrefix.size()), c.wantPrefix) << c.what << ": " << tag.error().text();
    EXPECT_EQ(own.downloads(kArchive), c.archiveDownloads) << c.what;
    EXPECT_EQ(readAll(managed()), before) << c.what;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(data / "tools")) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"ipatool"}) << c.what;
  }
}

TEST_F(FetchTest, ReleaseDocumentFailures) {
  // With the listing answering 500, the error names the status and the releases URL built from the
  // API base and owner.
  server.setLatestStatus(500);
  auto tag = tool.fetch(Cancel());
  ASSERT_FALSE(tag);
  EXPECT_EQ(tag.error().text(), "HTTP 500: " + server.apiBase() + "/repos/" + server.owner() + "/ipatool/releases");

  server.setLatestStatus(200);
  // With only the tag "nightly" listed, the default choice finds nothing and counts the listed
  // releases. Pinning "nightly" by name is rejected, with the tag quoted.
  server.setRelease("nightly", {});
  auto latest = chosenRelease(Cancel(), Steering{});
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error().text(), "no ipatool release to install (1 listed)");
  auto pinned = chosenRelease(Cancel(), Steering{"nightly", {}});
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error().text(), "unexpected release tag \"nightly\"");
  server.setRelease("v2.10.3", {});
  // value_or with an empty GhRelease turns a failure into an empty Tag, so the comparison fails
  // instead of reading a missing value.
  EXPECT_EQ(chosenRelease(Cancel(), Steering{}).value_or(GhRelease{}).Tag, "v2.10.3");
}

TEST_F(FetchTest, CancellationStopsTheDownload) {
  std::string archive = goodArchive();
  publish("v2.2.0", archive, doubles::sha256Hex(archive));
  Cancel cancel;
  // Cancelled before fetch starts, so the error must carry errors::cancelled and no managed
  // executable may appear.
  cancel.cancel();
  auto tag = tool.fetch(cancel);
  ASSERT_FALSE(tag);
  EXPECT_TRUE(tag.error().is(errors::cancelled));
  EXPECT_FALSE(fs::exists(managed()));
}

}  // namespace
}  // namespace kelvane::ipatool
