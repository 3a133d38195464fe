// The HTTP frame of the running program: guards, the page, static files and JSON handling.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/running_app.h"

namespace kelvane {
namespace {

// One RunningApp is started for the whole suite and shared by every test. Settings saved by one
// test therefore stay in place for the tests that run after it.
class Frame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A download folder whose name needs escaping shows that replies escape markup.
    app_ = new RunningApp({{"KELVANE_OUT", (std::filesystem::temp_directory_path() / "a<script>&b").string()}});
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  // Each test first checks that the shared process came up, and prints its output if it did not.
  void SetUp() override { ASSERT_TRUE(app_->started()) << app_->process->output(); }

  // A Host header passed in `headers` is sent in place of the client's own, and HostGuard relies
  // on this.
  static httplib::Result get(const std::string& path, httplib::Headers headers = {}) {
    return app_->client().Get(path, headers);
  }
  static RunningApp* app_;
};
RunningApp* Frame::app_ = nullptr;

TEST_F(Frame, HostGuard) {
  std::string port = std::to_string(app_->page.port);
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, 200},    {"localhost:" + port, 200},   {"127.0.0.1", 403},
      {"127.0.0.1:", 403},           {"localhost:5000", 403},      {"localhost.:" + port, 403},
      {"LOCALHOST:" + port, 403},    {"example.com:" + port, 403}, {"[::1]:" + port, 403},
      {"127.0.0.1:80:" + port, 403}, {"127.0.0.1:0" + port, 403},
  };
  for (const auto& c : cases) {
    // The page token is valid in every case, so only the Host header decides the outcome.
    auto res = get("/?t=" + app_->page.token, {{"Host", c.host}});
    ASSERT_TRUE(res) << c.host;
    EXPECT_EQ(res->status, c.status) << c.host;
    if (c.status == 403) {
      EXPECT_EQ(res->body, "forbidden\n");
      EXPECT_FALSE(res->has_header("X-Frame-Options")) << "security headers come after the host check";
    } else {
      EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
      EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer");
    }
  }
}

TEST_F(Frame, TokenGuards) {
  // Flipping the last character between '0' and '1' keeps the length and differs in exactly one
  // place. "ab0" becomes "ab1", and any other final character becomes '0'.
  std::string wrong = app_->page.token;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  auto c = app_->client();
  struct Case {
    std::string path;
    std::string token;
    int status;
    std::string body;
  } cases[] = {
      {"/api/state", "", 403, "forbidden\n"},
      {"/api/state", wrong, 403, "forbidden\n"},
      {"/api/state", app_->page.token + "0", 403, "forbidden\n"},
      {"/api/unknown", app_->page.token, 403, "forbidden\n"},
      {"/?t=" + wrong, "", 403, "forbidden\n"},
      {"/?t=", "", 403, "forbidden\n"},
      {"/bye?t=" + wrong, "", 403, "forbidden\n"},
      {"/phone-icon?bundle=x&t=" + wrong, "", 404, "404 page not found\n"},
      {"/phone-icon?bundle=x&t=" + app_->page.token, "", 404, "404 page not found\n"},
      {"/file-icon?name=x.zip&t=" + app_->page.token, "", 404, "404 page not found\n"},
  };
  for (const auto& k : cases) {
    auto res = c.Post(k.path, httplib::Headers{{"X-Token", k.token}}, "{}", "application/json");
    ASSERT_TRUE(res) << k.path;
    EXPECT_EQ(res->status, k.status) << k.path;
    EXPECT_EQ(res->body, k.body) << k.path;
    // Every error reply is plain text marked nosniff.
    if (k.status >= 400) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    }
  }
  // GET /bye is not the goodbye route: the page route refuses it.
  auto res = get("/bye?t=" + app_->page.token);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
}

TEST_F(Frame, PageCarriesTokenThemeAndLanguage) {
  auto res = get("/?t=" + app_->page.token);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  // The one inline script is allowed by the hash of the text served, and nothing else runs.
  auto open = res->body.find("<script>");
  auto close = res->body.rfind("</script>");
  ASSERT_NE(open, std::string::npos);
  ASSERT_NE(close, std::string::npos);
  std::string script = res->body.substr(open + 8, close - open - 8);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
  // EVP_EncodeBlock turns the 32-byte digest into 44 base64 characters and then a NUL, which fits
  // in 64 bytes.
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, sizeof digest);
  EXPECT_EQ(
      res->get_header_value("Content-Security-Policy"),
      "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'sha256-" +
          std::string(reinterpret_cast<char*>(b64)) +
          "'; object-src 'none'; base-uri 'none'; form-action 'none'; img-src 'self' data: https://*.mzstatic.com");
  // Each template placeholder must have been replaced.
  for (const char* placeholder : {"{{TOKEN}}", "{{THEME}}", "{{LANG}}"})
    EXPECT_EQ(res->body.find(placeholder), std::string::npos) << placeholder;
  EXPECT_NE(res->body.find(app_->page.token), std::string::npos);

  // Only the theme is sent. The stored file shows the missing lang saved as an empty string, in
  // compact JSON with theme first and no trailing newline.
  auto set = app_->api("/api/settings", R"({"theme":"light"})");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->body, "{\"ok\":true}\n");
  auto again = get("/?t=" + app_->page.token);
  EXPECT_NE(again->body.find("data-theme=\"light\""), std::string::npos);

  std::ifstream in(app_->dataDir / "settings.json");
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(stored, R"({"theme":"light","lang":""})");
}

TEST_F(Frame, SettingsRefuseWhatThePageNeverSends) {
  // `big` is valid JSON whose size comes from a 70000-character field. `fits` is a small object
  // followed by 70000 spaces. Both get 413, so the limit is on byte count and not on content.
  std::string big = R"({"theme":"dark","lang":"en","pad":")" + std::string(70000, 'x') + "\"}";
  std::string fits = R"({"theme":"dark","lang":"en"})" + std::string(70000, ' ');
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {"", 400},
      {"{", 400},
      {"not json", 400},
      {R"({"theme":1})", 400},
      {R"({"theme":"Dark"})", 400},
      {R"({"theme":"dark","lang":"de"})", 400},
      {R"([1,2])", 400},
      {big, 413},
      {fits, 413},  // refused by its declared length before any of it is read
      {R"({"theme":"system","lang":"en","x":[1]} trailing)", 200},
  };
  for (const auto& c : cases) {
    auto res = app_->api("/api/settings", c.body);
    ASSERT_TRUE(res) << c.body.substr(0, 40);
    EXPECT_EQ(res->status, c.status) << c.body.substr(0, 40);
    // For a 200 reply the body is compared with itself, which means it goes unchecked.
    EXPECT_EQ(res->body, c.status == 400 ? "bad request\n" : c.status == 413 ? "too large\n" : res->body);
  }
  // The server is still well after all that.
  auto state = app_->api("/api/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
}

TEST_F(Frame, StateDocumentEscapesMarkupAndSortsKeys) {
  auto res = app_->api("/api/state");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  // The download folder named in SetUpTestSuite must appear with '<', '>' and '&' escaped.
  EXPECT_NE(res->body.find("a\\u003cscript\\u003e\\u0026b"), std::string::npos) << res->body;
  EXPECT_EQ(res->body.back(), '\n');
  // ordered_json keeps keys in the order the server wrote them, whereas plain json would sort them
  // on parsing. This makes the is_sorted check meaningful, though only for top-level keys.
  auto doc = nlohmann::ordered_json::parse(res->body);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(doc["version"], "1.6.25");
  EXPECT_EQ(doc["setup"]["platform"], "linux");
  EXPECT_EQ(doc["jobs"], nlohmann::ordered_json::array());
  EXPECT_EQ(doc["login"]["phase"], "idle");
  EXPECT_FALSE(doc.contains("disk")) << "the library folder does not exist yet";
}

TEST_F(Frame, StaticFilesAndIcons) {
  auto font = get("/fonts/geist-latin.woff2");
  ASSERT_TRUE(font);
  EXPECT_EQ(font->status, 200);
  EXPECT_EQ(font->get_header_value("Content-Type"), "font/woff2");
  EXPECT_EQ(font->body.size(), 29400u);
  // A Range of bytes 0–3 yields 206 and the four-byte woff2 signature.
  auto part = get("/fonts/geist-latin.woff2", {{"Range", "bytes=0-3"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "wOF2");

  for (const char* logo : {"/logo-light.png", "/logo-dark.png", "/logo-small.png"}) {
    auto res = get(logo);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << logo;
    EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");
    // Bytes 1–3 of any PNG file are "PNG".
    EXPECT_EQ(res->body.substr(1, 3), "PNG");
  }
  // Icon ids that are zero, negative or not numeric get the same 404 body as an unknown font.
  for (const char* missing : {"/icons/0.png", "/icons/-5.png", "/icons/abc.png", "/fonts/nope.woff2"}) {
    auto res = get(missing);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << missing;
    EXPECT_EQ(res->body, "404 page not found\n");
  }
}

}  // namespace
}  // namespace kelvane
