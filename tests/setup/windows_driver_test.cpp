// The portable half of the Windows driver installation, run here: quoting for PowerShell, the
// domain rule, and the download of Apple's installer up to the signature check (which needs
// Windows; tests/win_setup covers the rest under wine). Host names under "localhost" all
// reach 127.0.0.1 through libcurl, so one local server plays Apple's site, its download host
// and a look-alike.
#include <gtest/gtest.h>

#include <mutex>
#include <tuple>

#include "core/messages.h"
#include "ipatool/tool_files.h"
#include "setup/windows_driver.h"
#include "support/local_http_server.h"
#include "support/temp_dir.h"

namespace kelvane::setup {
namespace {

using ipatool::readAll;

namespace fs = std::filesystem;

// psQuote wraps the text in single quotes and doubles each quote that ends a PowerShell literal,
// so injected text such as the third case stays inside the literal.
TEST(PowerShellQuoting, EveryQuoteCharacterIsDoubled) {
  EXPECT_EQ(psQuote(R"(C:\Users\Ann\AppData\Roaming\Kelvane)"), R"('C:\Users\Ann\AppData\Roaming\Kelvane')");
  EXPECT_EQ(psQuote("C:\\Users\\O'Brien\\x"), "'C:\\Users\\O''Brien\\x'");
  EXPECT_EQ(psQuote("'; Remove-Item C:\\ #"), "'''; Remove-Item C:\\ #'");
  // PowerShell also ends a single-quoted string at the typographic quotes.
  EXPECT_EQ(psQuote("O\u2019Brien \u2018a\u201B\u201A"), "'O\u2019\u2019Brien \u2018\u2018a\u201B\u201B\u201A\u201A'");
  EXPECT_EQ(psQuote("Д\u201Cd\u201D"), "'Д\u201Cd\u201D'");  // double quotes are plain text here
  EXPECT_EQ(psQuote(""), "''");
}

// A host passes when it equals the domain or ends with a dot followed by the domain; suffixes
// without the dot, the domain as a prefix, a leading dot and the parent "com" fail.
TEST(DriverHost, TheFinalHostMustBeTheDomainOrUnderIt) {
  struct Case {
    const char* host;
    bool ok;
  };
  const Case cases[] = {{"apple.com", true},
                        {"secure-appldnld.apple.com", true},
                        {"a.b.apple.com", true},
                        {"evil-apple.com", false},
                        {"evilapple.com", false},
                        {"apple.com.evil.net", false},
                        {"", false},
                        {".apple.com", false},
                        {"com", false}};
  for (const auto& c : cases) EXPECT_EQ(hostInDomain(c.host, "apple.com"), c.ok) << c.host;
}

class DriverDownload : public ::testing::Test {
 protected:
  // The proxy variables are cleared so libcurl connects straight to the local server.
  void SetUp() override {
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("https_proxy");
    http.server.Get("/itunes/download/win64", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      // Any other status is answered as is, with no redirect.
      if (status != 200) {
        res.status = status;
        return;
      }
      // Redirects to the target host on the same port, so a test can swap in a look-alike.
      res.set_redirect(base(target) + "/files/iTunes64Setup.exe");
    });
    http.server.Get("/files/iTunes64Setup.exe", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      if (!cutShort) return res.set_content(body, "application/octet-stream");
      // Announces the whole body, sends a part and drops the connection.
      res.set_content_provider(body.size(), "application/octet-stream",
                               [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // A second call returns false, ending the transfer after the
                                 // first third.
                                 if (offset > 0) return false;
                                 sink.write(body.data(), body.size() / 3);
                                 return true;
                               });
    });
    http.start();
  }

  // Handlers run on server threads, so the lists are guarded by mu.
  void record(const httplib::Request& req) {
    std::lock_guard lock(mu);
    hosts.push_back(req.get_header_value("Host"));
    agents.push_back(req.get_header_value("User-Agent"));
  }
  std::string base(const std::string& host) const { return "http://" + host + ":" + std::to_string(http.port()); }

  using Step = std::tuple<DriverStep, std::int64_t, std::int64_t>;  // step, percent, bytes
  // Runs the real installer download against the local site, optionally keeping every progress
  // report.
  Status install(std::vector<Step>* steps = nullptr) {
    DriverOptions opts;
    opts.installerURL = base("apple.localhost") + "/itunes/download/win64";
    opts.domain = "apple.localhost";
    return installAppleDriver(
        Cancel(), data,
        [&](DriverStep step, std::int64_t pct, std::int64_t bytes) {
          if (steps) steps->emplace_back(step, pct, bytes);
        },
        opts);
  }

  std::mutex mu;
  std::vector<std::string> hosts, agents;
  int status = 200;
  bool cutShort = false;
  std::string target = "secure.apple.localhost";
  // 1200 × 1024 = 1,228,800 bytes.
  std::string body = std::string(1200 * 1024, 'x');
  LocalHttpServer http;
  TempDir tmp;
  // A data folder with Cyrillic letters and a quote in its name.
  fs::path data = tmp.path() / "Дан'ные";
  fs::path work = data / "apple";
};

TEST_F(DriverDownload, ALookAlikeHostFailsBeforeAnythingIsWritten) {
  // A leftover folder the install clears before anything else.
  fs::create_directories(work / "old");  // left by an earlier failure; cleared first
  target = "evilapple.localhost";
  auto st = install();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "загрузка ушла на неожиданный адрес evilapple.localhost");
  // The work folder exists and is empty after the rejection.
  EXPECT_TRUE(fs::is_directory(work));
  EXPECT_TRUE(fs::is_empty(work));
  std::lock_guard lock(mu);
  // Two requests: the download URL, then the redirect to the look-alike, which was reached.
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[1], "evilapple.localhost:" + std::to_string(http.port()));
}

TEST_F(DriverDownload, AStatusOtherThan200NamesTheDomain) {
  status = 404;
  auto st = install();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "apple.localhost ответил HTTP 404");
}

TEST_F(DriverDownload, ATransportErrorIsWrapped) {
  DriverOptions opts;
  // Port 1 refuses the connection; the message keeps the GET URL.
  opts.installerURL = "http://127.0.0.1:1/itunes/download/win64";
  opts.domain = "apple.localhost";
  auto st = installAppleDriver(
      Cancel(), data, [](DriverStep, std::int64_t, std::int64_t) {}, opts);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("не удалось скачать установщик Apple: GET http://127.0.0.1:1/"))
      << st.error().text();
}

TEST_F(DriverDownload, ABrokenTransferIsReported) {
  cutShort = true;
  auto st = install();
  ASSERT_FALSE(st);
  // The error names the redirected URL.
  EXPECT_TRUE(st.error().text().starts_with("загрузка прервалась: GET http://secure.apple.localhost:"))
      << st.error().text();
}

TEST_F(DriverDownload, AnAcceptedSubdomainIsStreamedToTheWorkFolderWithProgress) {
  std::vector<Step> steps;
  auto st = install(&steps);
  // The signature check needs Windows' PowerShell, which is not here.
  ASSERT_FALSE(st);
  // The file was fully written even though the signature check failed.
  EXPECT_TRUE(st.error().text().starts_with("не удалось проверить подпись: ")) << st.error().text();
  EXPECT_EQ(readAll(work / "iTunes64Setup.exe"), body);
  const auto size = static_cast<std::int64_t>(body.size());
  ASSERT_GE(steps.size(), 3u);
  // Progress starts at download 0,0, reaches 100 percent with the full size, then reports verify
  // with unknown percent.
  EXPECT_EQ(steps.front(), Step(DriverStep::download, 0, 0));
  EXPECT_EQ(steps[steps.size() - 2], Step(DriverStep::download, 100, size));
  EXPECT_EQ(steps.back(), Step(DriverStep::verify, -1, size));
  std::lock_guard lock(mu);
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0], "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Kelvane");
  // Both requests, before and after the redirect, send the same User-Agent.
  EXPECT_EQ(agents[1], agents[0]);
  EXPECT_EQ(hosts[1], "secure.apple.localhost:" + std::to_string(http.port()));
}

}  // namespace
}  // namespace kelvane::setup
