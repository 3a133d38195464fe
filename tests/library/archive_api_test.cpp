// The export, import and drop endpoints of the running program, and a large drop whose sender
// pauses: the server bounds how long headers may take, not how long a body may pause.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "device/ipa_builder.h"
#include "support/running_app.h"

namespace kelvane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class ArchiveApi : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(app.started()) << app.process->output(); }

  httplib::Result drop(const std::string& name, const std::string& body) {
    return app.client().Post("/api/drop?name=" + httplib::detail::encode_query_param(name),
                             httplib::Headers{{"X-Token", app.page.token}}, body, "application/octet-stream");
  }

  // A raw connection to the page's port, for requests that arrive in pieces.
  int connectRaw() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(app.page.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return s;
  }
  static void sendAll(int s, const std::string& bytes) {
    ASSERT_EQ(::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  static std::string readAll(int s) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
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
  EXPECT_EQ(own->body, R"({"ok":true,"name":"MyApp.ipa","error":""})" "\n");
  auto txt = drop("notes.txt", "x");
  ASSERT_TRUE(txt);
  EXPECT_EQ(json::parse(txt->body)["ok"], false);
  EXPECT_EQ(json::parse(txt->body)["name"], "");
  // An IPA that cannot be read is refused with the reason, and nothing of it stays.
  auto bad = drop("Bad.ipa", "own bytes");
  ASSERT_TRUE(bad);
  EXPECT_EQ(json::parse(bad->body)["ok"], false);
  EXPECT_TRUE(json::parse(bad->body)["error"].get<std::string>().starts_with("Это не IPA или файл повреждён: ")) << bad->body;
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

// The body arrives in two halves at least 15 s apart; the headers of another request that
// trickle in are cut off after 10 s.
TEST_F(ArchiveApi, APausingBodyArrivesWhileSlowHeadersAreCut) {
  TempDir tmp;
  testing::writeIpa(tmp.path() / "paused.ipa", testing::IpaContents{.binarySize = 3 << 20});
  const std::string body = testing::fileBytes(tmp.path() / "paused.ipa");
  std::string head = "POST /api/drop?name=Paused.ipa HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app.page.port) +
                     "\r\nX-Token: " + app.page.token + "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n";
  int paused = connectRaw();
  sendAll(paused, head + body.substr(0, body.size() / 2));

  int slow = connectRaw();
  auto started = std::chrono::steady_clock::now();
  std::thread trickle([&] {
    // A minute of header at this pace: only the server's cut ends the reading below before that.
    std::string partial = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + std::string(160, 'p');
    for (char c : partial) {
      if (::send(slow, &c, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(300ms);
    }
  });
  std::string cut = readAll(slow);  // the server gives up on the headers and closes
  auto waited = std::chrono::steady_clock::now() - started;
  trickle.join();
  ::close(slow);
  EXPECT_GE(waited, 9s);
  EXPECT_LT(waited, 40s);

  std::this_thread::sleep_for(15s - waited);
  sendAll(paused, body.substr(body.size() / 2));
  std::string reply = readAll(paused);
  ::close(paused);
  EXPECT_NE(reply.find(R"({"ok":true,"name":"Paused.ipa","error":""})"), std::string::npos) << reply;
  EXPECT_EQ(testing::fileBytes(app.outDir / "Paused.ipa").size(), body.size());
}

}  // namespace
}  // namespace kelvane
