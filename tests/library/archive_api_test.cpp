// The export, import and drop endpoints of the running program. (A large drop whose sender
// pauses is tests/api/read_limits_test.cpp's, with the server's limits made short.)
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "device/ipa_builder.h"
#include "support/running_app.h"

namespace kelvane {
namespace {

using nlohmann::json;

class ArchiveApi : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(app.started()) << app.process->output(); }

  httplib::Result drop(const std::string& name, const std::string& body) {
    return app.client().Post("/api/drop?name=" + httplib::detail::encode_query_param(name),
                             httplib::Headers{{"X-Token", app.page.token}}, body, "application/octet-stream");
  }

  RunningApp app;
};

TEST_F(ArchiveApi, RepliesOfExportImportAndDrop) {
  auto get = app.client().Get("/api/drop?name=a.ipa", httplib::Headers{{"X-Token", app.page.token}});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->body, "method\n");

  auto empty = app.api("/api/library-export", "{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(json::parse(empty->body),
            json({{"ok", false}, {"file", ""}, {"count", 0}, {"error", "Нет скачанных приложений для выгрузки."}}));
  auto nothing = app.api("/api/library-import", "{}");
  ASSERT_TRUE(nothing);
  json n = json::parse(nothing->body);
  EXPECT_EQ(n["ok"], false);
  EXPECT_EQ(n["result"], json({{"added", 0}, {"known", 0}, {"damaged", 0}, {"names", nullptr}}));
  EXPECT_FALSE(n["error"].get<std::string>().empty());

  TempDir tmp;
  testing::writeIpa(tmp.path() / "x.ipa", testing::IpaContents{.name = "Игра"});
  auto own = drop("MyApp.ipa", testing::fileBytes(tmp.path() / "x.ipa"));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->body, R"({"ok":true,"name":"MyApp.ipa","error":""})"
                       "\n");
  auto txt = drop("notes.txt", "x");
  ASSERT_TRUE(txt);
  EXPECT_EQ(json::parse(txt->body)["ok"], false);
  EXPECT_EQ(json::parse(txt->body)["name"], "");
  // An IPA that cannot be read is refused with the reason, and nothing of it stays.
  auto bad = drop("Bad.ipa", "own bytes");
  ASSERT_TRUE(bad);
  EXPECT_EQ(json::parse(bad->body)["ok"], false);
  EXPECT_TRUE(json::parse(bad->body)["error"].get<std::string>().starts_with("Это не IPA или файл повреждён: "))
      << bad->body;
  EXPECT_FALSE(std::filesystem::exists(app.outDir / "Bad.ipa"));

  // A library file dropped is imported; the library then exports into the folder above the
  // download folder. (Other bytes than MyApp.ipa's: the same ones again are named as a repeat.)
  testing::writeIpa(tmp.path() / "y.ipa", testing::IpaContents{.name = "Игра", .version = "2.0"});
  auto lib = drop("Игра_42_aaaaaaaa.ipa", testing::fileBytes(tmp.path() / "y.ipa"));
  ASSERT_TRUE(lib);
  json l = json::parse(lib->body);
  EXPECT_EQ(l["ok"], true) << lib->body;
  EXPECT_EQ(l["result"], json({{"added", 1}, {"known", 0}, {"damaged", 0}, {"names", {"Игра"}}}));
  auto exported = app.api("/api/library-export", R"({"paths": 5})");  // undecodable: the whole library
  ASSERT_TRUE(exported);
  json e = json::parse(exported->body);
  EXPECT_EQ(e["ok"], true) << exported->body;
  EXPECT_EQ(e["count"], 1);
  EXPECT_EQ(e["damaged"], 0);
  std::filesystem::path file = platform::u8path(e["file"].get<std::string>());
  EXPECT_EQ(file.parent_path(), app.outDir.parent_path());
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
}

}  // namespace
}  // namespace kelvane
