/*
 * Tests the remote catalog against a local test service. A signed document is fetched, checked,
 * saved as received and merged over the built-in list, and its iconSha values decide which icons
 * are kept. Documents are JSON with an at value that orders versions and an apps list of changes.
 * Each test publishes through the fixture's service, calls fetchCatalog, syncIcons or
 * catalogUpdateLoop, and then checks the merged list, the saved file, the ready icons and the log.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <thread>

#include "catalog/catalog.h"
#include "core/log.h"
#include "core/text.h"
#include "png_maker.h"
#include "service/service_fixture.h"

namespace kelvane::catalog {
namespace {

namespace fs = std::filesystem;

// Lower-case hex SHA-256 of the bytes, the form used for the iconSha values below.
std::string sha(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return hexLower(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

// Permission bits only, without the file type bits.
fs::perms mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

class CatalogService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.ready());
    // The log is opened in the temp folder so tests can search it for the catalog's messages.
    ASSERT_TRUE(openLog(data.path() / "kelvane.log"));
    client = std::make_unique<service::ServiceClient>(svc.config());
    catalog = std::make_unique<Catalog>(app, *client);
  }
  // A catalog document: at orders versions, and apps lists the changes.
  static std::string document(std::int64_t at, const nlohmann::json& apps) {
    return nlohmann::json{{"at", at}, {"apps", apps}}.dump();
  }
  std::vector<CatalogApp> merged() {
    std::lock_guard lock(app.mu);
    return catalog->mergedLocked();
  }
  std::set<std::int64_t> ready() {
    StateLock lock(app);
    return catalog->iconsReadyLocked();
  }
  std::string log() const { return readText(data.path() / "kelvane.log"); }
  // Paths start with /, which is dropped so they can be joined under the served folder.
  std::string served(const std::string& path) const { return readText(svc.www / path.substr(1)); }

  ServiceFixture svc;
  TempDir data;
  App app{Folders{data.path(), data.path() / "out", data.path() / "library"}};
  std::unique_ptr<service::ServiceClient> client;
  std::unique_ptr<Catalog> catalog;
};

TEST_F(CatalogService, AFetchedCatalogIsAdoptedAndSavedAsReceived) {
  // Three changes: a rename, a removal and a new app.
  svc.publishSigned("/catalog", document(5, {{{"id", 564177498}, {"name", "VK"}},
                                             {{"id", 417281773}, {"removed", true}},
                                             {{"id", 777}, {"name", "Новое"}, {"category", "ai"}}}));
  auto s = catalog->fetchCatalog(Cancel());
  ASSERT_TRUE(s) << s.error().text();
  auto list = merged();
  // Traced: 20 built-in apps, minus the removed one, plus the new one, is still 20. The renamed
  // entry keeps its built-in bundle, and the new one goes last.
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list[0].ID, 564177498);
  EXPECT_EQ(list[0].Name, "VK");
  EXPECT_EQ(list[0].Bundle, "com.vk.vkclient");
  EXPECT_EQ(list.back().Name, "Новое");
  const auto saved = catalog->catalogRemotePath();
  // The saved file holds the signed reply exactly as served, not a re-encoded list.
  EXPECT_EQ(readText(saved), served("/catalog"));
  EXPECT_EQ(mode(saved), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(CatalogService, AnOlderCatalogIsRefusedAndAnEqualOneTaken) {
  svc.publishSigned("/catalog", document(5, {{{"id", 1}, {"name", "five"}}}));
  ASSERT_TRUE(catalog->fetchCatalog(Cancel()));
  const std::string five = served("/catalog");

  svc.publishSigned("/catalog", document(4, {{{"id", 1}, {"name", "four"}}}));
  // at 4 is below the saved 5, so it is refused with this text and the file and list stay
  // unchanged. An equal at is then accepted and replaces both.
  auto s = catalog->fetchCatalog(Cancel());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "older than the saved one");
  EXPECT_EQ(readText(catalog->catalogRemotePath()), five);
  EXPECT_EQ(merged().back().Name, "five");

  svc.publishSigned("/catalog", document(5, {{{"id", 1}, {"name", "five again"}}}));
  ASSERT_TRUE(catalog->fetchCatalog(Cancel()));
  EXPECT_EQ(merged().back().Name, "five again");
  EXPECT_EQ(readText(catalog->catalogRemotePath()), served("/catalog"));
}

TEST_F(CatalogService, ForgedOrDamagedAnswersChangeNothing) {
  auto otherKey = publish::newSigningKey();
  ASSERT_TRUE(otherKey);
  const std::string doc = document(9, {{{"id", 1}, {"name", "x"}}});
  // The same document signed with a fresh key that is not the service's.
  auto forged = publish::signEnvelope(otherKey->privatePEM, doc);
  auto good = publish::signEnvelope(svc.signing.privatePEM, doc);
  ASSERT_TRUE(forged && good);
  auto env = nlohmann::json::parse(*good);
  std::string payload = env["payload"];
  // Changes one character of the payload whatever it was, so the signature no longer fits.
  payload[4] = payload[4] == 'A' ? 'B' : 'A';
  env["payload"] = payload;
  // A valid signature over a payload that is not JSON.
  auto unsignedJson = publish::signEnvelope(svc.signing.privatePEM, "not json");
  ASSERT_TRUE(unsignedJson);

  for (const std::string& answer :
       {*forged, env.dump(), std::string("{\"payload\":"), *unsignedJson, std::string(service::kMaxAnswer + 10, ' ')}) {
    writeText(svc.www / "catalog", answer);
    EXPECT_FALSE(catalog->fetchCatalog(Cancel())) << answer.substr(0, 40);
  }
  // None of them is saved, and the list stays the built-in one.
  EXPECT_FALSE(fs::exists(catalog->catalogRemotePath()));
  EXPECT_EQ(merged(), builtinCatalog());
}

TEST_F(CatalogService, IconSyncKeepsOnlyVerifiedIcons) {
  const std::string good = makePng(64, 64);
  const std::string big = makePng(600, 600);
  const std::string jpeg = "\xff\xd8\xff\xe0jpeg";
  const std::string onDisk = makePng(32, 32);
  // 11 is a good 64x64 PNG. 12 is too large. 13 is JPEG bytes. 15 is served, but its iconSha names
  // the large icon's hash. 14 is already on disk. 16 has no iconSha.
  writeText(svc.www / "icon" / "11", good);
  writeText(svc.www / "icon" / "12", big);
  writeText(svc.www / "icon" / "13", jpeg);
  writeText(svc.www / "icon" / "15", good);  // served, but not what the catalog says
  fs::create_directories(iconDir(app.dataDir));
  writeText(iconPath(app.dataDir, 14), onDisk);
  svc.publishSigned("/catalog", document(1, {{{"id", 11}, {"name", "a"}, {"iconSha", sha(good)}},
                                             {{"id", 12}, {"name", "b"}, {"iconSha", sha(big)}},
                                             {{"id", 13}, {"name", "c"}, {"iconSha", sha(jpeg)}},
                                             {{"id", 14}, {"name", "d"}, {"iconSha", sha(onDisk)}},
                                             {{"id", 15}, {"name", "e"}, {"iconSha", sha(big)}},
                                             {{"id", 16}, {"name", "f"}}}));
  ASSERT_TRUE(catalog->fetchCatalog(Cancel()));
  {
    StateLock lock(app);
    catalog->setIconsReadyLocked({16, 99});  // a stale set is replaced whole
  }
  catalog->syncIcons(Cancel());

  // Only the good download and the matching file on disk are ready; 16 and 99 from the stale set
  // are gone.
  EXPECT_EQ(ready(), (std::set<std::int64_t>{11, 14}));
  EXPECT_EQ(readText(iconPath(app.dataDir, 11)), good);
  EXPECT_EQ(mode(iconPath(app.dataDir, 11)), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(iconPath(app.dataDir, 12)));
  EXPECT_FALSE(fs::exists(iconPath(app.dataDir, 13)));
  EXPECT_FALSE(fs::exists(iconPath(app.dataDir, 15)));
  // The temporary file the icon was written through is gone.
  EXPECT_FALSE(fs::exists(fs::path(iconPath(app.dataDir, 11)) += ".tmp"));
  const std::string text = log();
  EXPECT_NE(text.find("icon 12: icon size 600x600"), std::string::npos) << text;
  EXPECT_NE(text.find("icon 13: icon is not a PNG: "), std::string::npos) << text;
  EXPECT_NE(text.find("icon 15: icon does not match the catalog"), std::string::npos) << text;
  // The icon already on disk was not asked for again.
  EXPECT_EQ(readText(svc.dir.path() / "nginx" / "access.log").find("/icon/14"), std::string::npos);
}

TEST_F(CatalogService, TheLoopAdoptsTheSavedCatalogThenFetches) {
  svc.publishSigned("/catalog", document(3, {{{"id", 1}, {"name", "saved"}}}));
  // The at 3 reply is saved as if by an earlier run, then at 4 is published for the loop to fetch.
  writeText(catalog->catalogRemotePath(), served("/catalog"));
  svc.publishSigned("/catalog", document(4, {{{"id", 1}, {"name", "fetched"}}}));
  Cancel stop;
  std::thread loop([&] { catalog->catalogUpdateLoop(stop); });
  bool fetched = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       !fetched && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The saved list names the app "saved"; once the loop has fetched, the name is "fetched".
    fetched = merged().back().Name == "fetched";
  }
  stop.cancel();
  loop.join();
  EXPECT_TRUE(fetched);
  EXPECT_EQ(readText(catalog->catalogRemotePath()), served("/catalog"));
}

TEST(CatalogUpdateLoop, ADamagedSavedFileIsLoggedOnceAndIconsStillSync) {
  TempDir data;
  ASSERT_TRUE(openLog(data.path() / "kelvane.log"));
  App app{Folders{data.path(), data.path() / "out", data.path() / "library"}};
  service::ServiceClient none(service::ServiceConfig{{}, "", "", "1.6.25"});
  Catalog catalog(app, none);
  // A saved envelope whose signature does not verify.
  writeText(catalog.catalogRemotePath(), "{\"payload\":\"e30=\",\"sig\":\"AAAA\"}");
  {
    StateLock lock(app);
    // A stale ready set, which the loop must replace.
    catalog.setIconsReadyLocked({417281773});
  }
  catalog.catalogUpdateLoop(Cancel());  // without a service it returns after the saved file
  StateLock lock(app);
  // The icon sync ran and left no icons ready, and the list stays built-in.
  EXPECT_TRUE(catalog.iconsReadyLocked().empty());
  EXPECT_EQ(catalog.mergedLocked(), builtinCatalog());
  std::string text = readText(data.path() / "kelvane.log");
  EXPECT_NE(text.find("catalog: bad signature"), std::string::npos) << text;
  // The first and last "catalog:" are at the same place, so the message was logged once.
  EXPECT_EQ(text.find("catalog:"), text.rfind("catalog:"));
}

}  // namespace
}  // namespace kelvane::catalog
