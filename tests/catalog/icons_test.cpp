/*
 * Checks icon validation (digest, PNG header, size bounds), the parsing of artwork and file-size
 * answers from the lookup JSON, and the lookup callers attachIcons, lookupFileSize and
 * storeVersions against a local HTTP server. Each server handler records the request target under
 * a mutex, because it runs on the server's thread while the test later reads the list to check
 * which queries went out and in what order. The code under test finds the server through
 * KELVANE_LOOKUP_API, which each test sets after starting its server and unsets when it is done.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "catalog/catalog.h"
#include "catalog/png.h"
#include "core/text.h"
#include "png_maker.h"
#include "support/local_http_server.h"

namespace kelvane::catalog {
namespace {

// Returns the lower-case hex SHA-256 of the bytes (32 digest bytes become 64 characters), the only
// digest form checkIcon accepts, as the upper-case case below shows.
std::string sha(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return hexLower(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

// Each case passes the digest of its own bytes, so the digest check passes and only the PNG and
// size checks decide. The accepted 16x16, 512x512 and 120x64 and the rejected 15x16, 16x513 and
// 600x600 bound each side to 16..512 inclusive.
TEST(CheckIcon, DigestThenPngThenSize) {
  struct Case {
    std::string bytes;
    std::string error;  // empty: accepted
  };
  const std::string jpeg = "\xff\xd8\xff\xe0" + std::string(100, 'j');
  std::string badCrc = makePng(64, 64);
  // A single flipped bit in byte 30 must surface as an IHDR checksum mismatch, not as a size or
  // format error.
  badCrc[30] ^= 1;
  for (const Case& c : {Case{makePng(16, 16), ""}, Case{makePng(512, 512), ""}, Case{makePng(120, 64), ""},
                        Case{makePng(15, 16), "icon size 15x16"}, Case{makePng(16, 513), "icon size 16x513"},
                        Case{makePng(600, 600), "icon size 600x600"}, Case{jpeg, "icon is not a PNG: not a PNG file"},
                        Case{badCrc, "icon is not a PNG: IHDR checksum mismatch"},
                        Case{makePng(20, 20, 3, 2), "icon is not a PNG: invalid colour type or bit depth"},
                        Case{makePng(20, 20).substr(0, 30), "icon is not a PNG: truncated header"}}) {
    auto s = checkIcon(c.bytes, sha(c.bytes));
    if (c.error.empty())
      EXPECT_TRUE(s) << s.error().text();
    else
      EXPECT_EQ(s ? "" : s.error().text(), c.error);
  }
  auto png = makePng(32, 32);
  // Even a valid 32x32 PNG is rejected when the expected digest belongs to other bytes.
  auto s = checkIcon(png, sha(png + "x"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "icon does not match the catalog");
  // Upper-case hex of the right digest is not the catalog's digest.
  std::string upper = sha(png);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(checkIcon(png, upper));
}

// Only https artworkUrl100 values are kept. A repeated trackId keeps the later URL (1 maps to 1b).
// Entries without the field, a string trackId and a bare number in results are skipped, and
// resultCount is not relied on.
TEST(ParseArtwork, KeepsHttpsArtworkOnly) {
  auto art = parseArtwork(R"({"resultCount":5,"results":[
    {"trackId":1,"artworkUrl100":"https://is1.mzstatic.com/1.png"},
    {"trackId":2,"artworkUrl100":"http://is1.mzstatic.com/2.png"},
    {"trackId":3},
    {"trackId":4,"artworkUrl100":"ftp://is1.mzstatic.com/4.png"},
    {"trackId":1,"artworkUrl100":"https://is1.mzstatic.com/1b.png"},
    {"trackId":"5","artworkUrl100":"https://x/5.png"},
    7]})");
  EXPECT_EQ(art, (std::map<std::int64_t, std::string>{{1, "https://is1.mzstatic.com/1b.png"}}));
  // Malformed JSON, or results that is not an array, gives an empty map rather than an error.
  EXPECT_TRUE(parseArtwork("not json").empty());
  EXPECT_TRUE(parseArtwork(R"({"results":{}})").empty());
}

// Apple's lookup service as a local stand-in: the default storefront knows ids 1 and 2, the
// Russian one also 3.
class LookupStandIn {
 public:
  // The handler is registered before start. The environment variable points the code under test at
  // this server for the object's lifetime.
  LookupStandIn() {
    http.server.Get("/lookup", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu);
        queries.push_back(req.target);
      }
      bool ru = req.get_param_value("country") == "ru";
      std::string results;
      for (const auto& id : {std::string("1"), std::string("2"), std::string("3")}) {
        if (id == "3" && !ru) continue;
        // A substring test on the comma-separated id parameter is enough here because all three
        // ids are single digits.
        if (req.get_param_value("id").find(id) == std::string::npos) continue;
        if (!results.empty()) results += ",";
        // Answers from the ru storefront carry a "-ru" suffix, so a test can tell which pass
        // supplied each URL.
        results += R"({"trackId":)" + id + R"(,"artworkUrl100":"https://is1.mzstatic.com/)" + id + (ru ? "-ru" : "") +
                   R"(.png"})";
      }
      // resultCount is always 0, so callers must read results rather than trust the count.
      res.set_content(R"({"resultCount":0,"results":[)" + results + "]}", "application/json");
    });
    http.start();
    ::setenv("KELVANE_LOOKUP_API", http.url().c_str(), 1);
  }
  // Unsetting the variable keeps later tests from reaching a stopped server.
  ~LookupStandIn() { ::unsetenv("KELVANE_LOOKUP_API"); }

  LocalHttpServer http;
  std::mutex mu;
  std::vector<std::string> queries;
};

// Slot 2 already has an icon, so only 1, 3 and 4 are asked. The default storefront knows 1 only,
// so the ru pass asks for the still empty 3 and 4, finds 3 (suffix -ru), and 4 stays empty.
TEST(AttachIcons, DefaultStorefrontThenRussianOneForTheRest) {
  LookupStandIn lookup;
  std::vector<ArtworkSlot> apps{{1, ""}, {2, "https://keep/2.png"}, {3, ""}, {4, ""}};
  attachIcons(Cancel(), apps);
  EXPECT_EQ(apps[0].Icon, "https://is1.mzstatic.com/1.png");
  EXPECT_EQ(apps[1].Icon, "https://keep/2.png");
  EXPECT_EQ(apps[2].Icon, "https://is1.mzstatic.com/3-ru.png");
  EXPECT_EQ(apps[3].Icon, "");
  std::lock_guard lock(lookup.mu);
  ASSERT_EQ(lookup.queries.size(), 2u);
  EXPECT_EQ(lookup.queries[0], "/lookup?entity=software&id=1,3,4");
  EXPECT_EQ(lookup.queries[1], "/lookup?entity=software&country=ru&id=3,4");
}

// fileSizeBytes counts as a decimal string or a number. "12x", "-4", a missing field and an id
// absent from results (12) all give 0.
TEST(FileSize, TheResultForTheIdAsStringOrNumber) {
  const char* answer = R"({"results":[
    {"trackId":5,"fileSizeBytes":"999"},
    {"trackId":7,"fileSizeBytes":"251658240"},
    {"trackId":8,"fileSizeBytes":12345},
    {"trackId":9,"fileSizeBytes":"12x"},
    {"trackId":10,"fileSizeBytes":"-4"},
    {"trackId":11}]})";
  for (auto [id, size] :
       {std::pair<std::int64_t, std::int64_t>{7, 251658240}, {8, 12345}, {9, 0}, {10, 0}, {11, 0}, {12, 0}})
    EXPECT_EQ(parseFileSize(answer, id), size) << id;
  // Unparsable text is no size, not an error.
  EXPECT_EQ(parseFileSize("not json", 7), 0);
}

// The empty default answer sends the same id to the ru storefront, which reports 4096.
TEST(FileSize, AskedInTheRussianStorefrontWhenTheDefaultOneDoesNotKnowIt) {
  LocalHttpServer http;
  std::vector<std::string> queries;
  std::mutex mu;
  http.server.Get("/lookup", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      queries.push_back(req.target);
    }
    bool ru = req.get_param_value("country") == "ru";
    res.set_content(ru ? R"({"results":[{"trackId":3,"fileSizeBytes":"4096"}]})" : R"({"results":[]})",
                    "application/json");
  });
  http.start();
  ::setenv("KELVANE_LOOKUP_API", http.url().c_str(), 1);
  EXPECT_EQ(lookupFileSize(Cancel(), 3), 4096);
  http.stop();
  // After the stop both storefront requests fail and give 0 without a throw. Neither reaches the
  // handler, so queries holds only the first call's two.
  EXPECT_EQ(lookupFileSize(Cancel(), 3), 0) << "a failed lookup is no size";
  ::unsetenv("KELVANE_LOOKUP_API");
  std::lock_guard lock(mu);
  EXPECT_EQ(queries,
            (std::vector<std::string>{"/lookup?entity=software&id=3", "/lookup?entity=software&country=ru&id=3"}));
}

// The current version and the iOS it needs: the default storefront, then the Russian one; an
// answer (a known app or an unknown one) is not asked for again within the hour.
TEST(StoreVersions, LookedUpOnceForEachApp) {
  LocalHttpServer http;
  std::vector<std::string> queries;
  std::mutex mu;
  http.server.Get("/lookup", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      queries.push_back(req.target);
    }
    bool ru = req.get_param_value("country") == "ru";
    res.set_content(ru ? R"({"results":[{"trackId":71,"version":"2.0"}]})"
                       : R"({"results":[{"trackId":70,"version":"5.1","minimumOsVersion":"16.2"},{"trackId":"x"},3]})",
                    "application/json");
  });
  http.start();
  ::setenv("KELVANE_LOOKUP_API", http.url().c_str(), 1);
  // 70 is answered by the default storefront. 71 is answered only in ru, with no minimumOsVersion,
  // which gives "". 72 is unknown everywhere and is left out of the map. The string trackId and
  // the bare 3 are ignored.
  auto got = storeVersions(Cancel(), {70, 71, 72});
  EXPECT_EQ(got, (std::map<std::int64_t, StoreVersion>{{70, {"5.1", "16.2"}}, {71, {"2.0", ""}}}));
  // This call sends no request, since both ids were answered within the hour, including 72 as
  // unknown. The query list below still holds two entries.
  EXPECT_EQ(storeVersions(Cancel(), {72, 70}), (std::map<std::int64_t, StoreVersion>{{70, {"5.1", "16.2"}}}));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(queries, (std::vector<std::string>{"/lookup?entity=software&id=70,71,72",
                                                 "/lookup?entity=software&country=ru&id=71,72"}));
  }
  ::unsetenv("KELVANE_LOOKUP_API");
}

// A slot list with no empty icon sends no query at all.
TEST(AttachIcons, NothingMissingAsksNothingAndFailuresAreSilent) {
  LookupStandIn lookup;
  std::vector<ArtworkSlot> full{{1, "https://a/1.png"}};
  attachIcons(Cancel(), full);
  {
    std::lock_guard lock(lookup.mu);
    EXPECT_TRUE(lookup.queries.empty());
  }
  lookup.http.stop();
  std::vector<ArtworkSlot> apps{{1, ""}};
  // With the server stopped, the failed lookup leaves Icon empty and attachIcons returns normally.
  attachIcons(Cancel(), apps);
  EXPECT_EQ(apps[0].Icon, "");
}

TEST(AttachIcons, EightSecondsForBothPasses) {
  std::atomic<bool> release{false};  // outlives the server, whose handler reads it to the end
  LocalHttpServer slow;
  // The service answers after two minutes at the earliest: only the lookups' own limit ends
  // them within the bound below.
  slow.server.Get("/lookup", [&release](const httplib::Request&, httplib::Response& res) {
    // At most 2400 × 50 ms = 120 s, ending early once release is set.
    for (int i = 0; i < 2400 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    res.set_content(R"({"results":[{"trackId":1,"artworkUrl100":"https://a/1.png"}]})", "application/json");
  });
  slow.start();
  ::setenv("KELVANE_LOOKUP_API", slow.url().c_str(), 1);
  std::vector<ArtworkSlot> apps{{1, ""}};
  auto started = std::chrono::steady_clock::now();
  // attachIcons has to stop waiting by its own limit. The 60-second bound only leaves room for a
  // slow machine.
  attachIcons(Cancel(), apps);
  auto took = std::chrono::steady_clock::now() - started;
  ::unsetenv("KELVANE_LOOKUP_API");
  EXPECT_EQ(apps[0].Icon, "");
  EXPECT_LT(took, std::chrono::seconds(60));  // eight seconds and whatever a busy machine adds
  // Lets the still-sleeping handler finish quickly instead of running out its two minutes.
  release = true;
}

}  // namespace
}  // namespace kelvane::catalog
