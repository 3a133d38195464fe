/*
 * Tests the download function against a local HTTP server. A download streams a body into a part
 * file in the chosen folder, holds it to a size cap and an optional SHA-256 digest, and hands back
 * an object that owns that file. The fixture registers three routes before starting the server,
 * and gives each test a fresh temporary folder whose listing shows what a download left behind. A
 * kept download is moved into place with keep, and a dropped one removes its part file. A failed
 * one leaves the folder empty and may carry a DownloadFailure naming the fault, status or digest
 * found.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/files.h"
#include "net/download.h"
#include "platform/platform.h"
#include "service/update_fixture.h"
#include "support/local_http_server.h"
#include "support/temp_dir.h"

namespace kelvane::net {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode through its stream buffer, so the body is compared byte for
// byte.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The cast to unsigned char keeps toupper defined for bytes above 127; the test uses this to show
// that an upper-case digest still matches.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Bodies of a given size at "/bytes/<n>", a 404 at "/missing", and half of a 1 MiB body
// followed by a dropped connection at "/drop".
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The captured digits give the size, so "/bytes/1001" serves body(1001).
    srv.server.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(body(std::stoul(req.matches[1])), "application/octet-stream");
    });
    srv.server.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    srv.server.Get("/drop", [](const httplib::Request&, httplib::Response& res) {
      // Announces 1 MiB but writes 64 KiB pieces only until offset reaches 512 KiB (1 << 19).
      // Returning false after 8 pieces drops the connection, so the client gets a short body.
      res.set_content_provider(1 << 20, "application/octet-stream",
                               [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset >= (1u << 19)) return false;
                                 std::string piece(64 << 10, 'd');
                                 return sink.write(piece.data(), piece.size());
                               });
    });
    srv.start();
  }

  // Cycles through 23 letters starting at 'a': byte 22 is 'w' and byte 23 is 'a' again.
  static std::string body(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
    return s;
  }

  // Every download goes into the temp folder with stem "thing". An empty sha256 skips the digest
  // check, as the "no digest to check" case shows.
  DownloadOptions opts(std::string sha256, std::int64_t maxBytes) const {
    return DownloadOptions{.folder = tmp.path(), .stem = "thing", .sha256 = std::move(sha256), .maxBytes = maxBytes};
  }

  // What is in the temp folder now, used to see what a download left or removed.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp.path())) out.push_back(platform::utf8(e.path().filename()));
    return out;
  }

  LocalHttpServer srv;
  TempDir tmp;
};

TEST_F(DownloadTest, OnlyACompleteMatchingBodyWithinTheCapIsKeptAndFailuresLeaveNothing) {
  const std::string thousand = body(1000);
  struct Case {
    const char* what;
    std::string path;
    std::string sha256;
    std::int64_t maxBytes;
    std::optional<DownloadFault> fault;  // nothing: succeeds, or fails in the transfer (below)
    bool ok;
  };
  // The cap is inclusive: 1000 bytes with maxBytes 1000 pass, while 1001 fail as tooLarge. A
  // dropped connection fails with no DownloadFailure attached, so its fault is nullopt and ok is
  // false.
  const Case cases[] = {
      {"exactly the cap, digest in upper case", "/bytes/1000", upper(sha256Hex(thousand)), 1000, std::nullopt, true},
      {"no digest to check", "/bytes/1000", "", 1000, std::nullopt, true},
      {"an empty body", "/bytes/0", sha256Hex(""), 1000, std::nullopt, true},
      {"one byte past the cap", "/bytes/1001", sha256Hex(body(1001)), 1000, DownloadFault::tooLarge, false},
      {"far past the cap", "/bytes/600000", "", 1000, DownloadFault::tooLarge, false},
      {"another digest", "/bytes/1000", sha256Hex(thousand + "x"), 1000, DownloadFault::digest, false},
      {"not found", "/missing", "", 1000, DownloadFault::status, false},
      {"connection dropped", "/drop", "", 2 << 20, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto got = download(Cancel(), srv.url(c.path), opts(c.sha256, c.maxBytes));
    ASSERT_EQ(got.has_value(), c.ok) << c.what << ": " << (got ? "" : got.error().text());
    if (got) {
      EXPECT_EQ(files(), std::vector<std::string>{platform::utf8(got->path().filename())}) << c.what;
      // Only the empty body is shorter than 1000 bytes.
      EXPECT_EQ(readAll(got->path()).size(), c.path == "/bytes/0" ? 0u : 1000u) << c.what;
      // The path is saved before the result is moved into a block-scoped object, because that
      // object's destruction is what should delete the unkept part file.
      const fs::path part = got->path();
      { auto dropped = std::move(*got); }
      EXPECT_FALSE(fs::exists(part)) << c.what << ": a file nobody kept is removed";
      continue;
    }
    // find returns null when the error carries no DownloadFailure, as for the dropped connection.
    const auto* failure = got.error().find<DownloadFailure>();
    ASSERT_EQ(failure != nullptr, c.fault.has_value()) << c.what << ": " << got.error().text();
    if (failure) {
      EXPECT_EQ(failure->fault, *c.fault) << c.what;
    }
    // However it failed, no part file remains.
    EXPECT_EQ(files(), std::vector<std::string>{}) << c.what;
  }
}

TEST_F(DownloadTest, FailuresCarryWhatTheCallerWordsThemBy) {
  auto missing = download(Cancel(), srv.url("/missing"), opts("", 10));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "HTTP 404");
  EXPECT_EQ(missing.error().find<DownloadFailure>()->status, 404);

  // The failure reports the digest of the bytes actually received, not the one that was asked for.
  const std::string other = sha256Hex(body(10));
  auto differs = download(Cancel(), srv.url("/bytes/10"), opts(sha256Hex("something else"), 10));
  ASSERT_FALSE(differs);
  EXPECT_EQ(differs.error().find<DownloadFailure>()->sha256, other);

  // A missing folder makes creating the part file fail. The error shows the pattern
  // "thing-*.download" plus kPartSuffix, so a varying piece sits between the stem and ".download".
  DownloadOptions nowhere = opts("", 10);
  nowhere.folder = tmp.path() / "not-there";
  auto uncreated = download(Cancel(), srv.url("/bytes/10"), nowhere);
  ASSERT_FALSE(uncreated);
  EXPECT_EQ(uncreated.error().find<DownloadFailure>()->fault, DownloadFault::create);
  EXPECT_EQ(uncreated.error().text(), "create " + platform::utf8(nowhere.folder / "thing-*.download") +
                                          std::string(kPartSuffix) + ": cannot create file");
}

TEST_F(DownloadTest, APartFileIsNamedForItsStemAndKeepPutsItInPlace) {
  const std::string want = body(5000);
  const fs::path target = tmp.path() / "final";
  std::ofstream(target) << "an older file";
  DownloadOptions s = opts(sha256Hex(want), 5000);
  // The mode is applied to the part file and checked only off Windows, where POSIX permission bits
  // hold.
  s.mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec;
  auto got = download(Cancel(), srv.url("/bytes/5000"), s);
  ASSERT_TRUE(got) << got.error().text();
  const std::string name = platform::utf8(got->path().filename());
  EXPECT_TRUE(name.starts_with("thing-")) << name;
  EXPECT_TRUE(name.ends_with(".download" + std::string(kPartSuffix))) << name;
#ifndef _WIN32
  EXPECT_EQ(fs::status(got->path()).permissions() & fs::perms::all, *s.mode);
#endif
  // keep replaces the existing "final" and clears the download's path, so the later drop removes
  // nothing.
  ASSERT_TRUE(got->keep(target));
  EXPECT_TRUE(got->path().empty());
  EXPECT_EQ(readAll(target), want);
  EXPECT_EQ(files(), std::vector<std::string>{"final"});

  // A target that cannot be replaced (a folder with something in it): the part file stays
  // until the download is dropped.
  auto again = download(Cancel(), srv.url("/bytes/5000"), opts("", 5000));
  ASSERT_TRUE(again);
  fs::create_directory(tmp.path() / "folder");
  std::ofstream(tmp.path() / "folder" / "x") << "x";
  // Renaming onto a non-empty folder fails, and the error starts with "rename <part path>: ".
  auto kept = again->keep(tmp.path() / "folder");
  ASSERT_FALSE(kept);
  EXPECT_TRUE(kept.error().text().starts_with("rename " + platform::utf8(again->path()) + ": ")) << kept.error().text();
  EXPECT_TRUE(fs::exists(again->path()));
  { auto dropped = std::move(*again); }
  // Dropping the unkept download removed its part file.
  EXPECT_EQ(files().size(), 2u);  // "final" and "folder"
}

TEST_F(DownloadTest, ProgressMovesInWholeChunksUpToTheAnnouncedSize) {
  // 614407 bytes (600 KiB + 7). Progress comes at 256 KiB and 512 KiB, then at the full 614407,
  // each time with the announced length.
  const std::size_t size = (600 << 10) + 7;
  std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> seen;
  DownloadOptions s = opts("", 1 << 20);
  s.progress = [&](std::int64_t done, std::optional<std::int64_t> announced) { seen.emplace_back(done, announced); };
  auto got = download(Cancel(), srv.url("/bytes/" + std::to_string(size)), s);
  ASSERT_TRUE(got) << got.error().text();
  const auto announced = std::optional<std::int64_t>(size);
  EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>>{
                      {256 << 10, announced}, {512 << 10, announced}, {static_cast<std::int64_t>(size), announced}}));
}

}  // namespace
}  // namespace kelvane::net
