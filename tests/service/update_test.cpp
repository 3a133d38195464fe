/*
 * Tests the self-update layers one at a time: decoding a release and deciding whether to offer it,
 * choosing the build for the running system, fetching a file against its digest over a list of
 * HTTP clients, and swapping the executable. Further tests cover the Updater worker, which ties
 * fetch and swap to a press. DownloadFixture runs a local server whose one Linux download route
 * can be held at a gate, answer with a status, or stream past the size limit; it also opens the
 * log that the code under test writes. The last tests run updateLoop against a ServiceFixture
 * serving signed documents.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/files.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/update_errors.h"
#include "net/http_client.h"
#include "service/service.h"
#include "service/update.h"
#include "service_fixture.h"
#include "update_fixture.h"
#include "support/local_http_server.h"
#include "support/local_proxies.h"
#include "support/temp_dir.h"

namespace kelvane::service {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string upper(std::string s) {
  // The unsigned char cast keeps toupper defined for bytes above 127; used to show that digests
  // match in either letter case.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeAll(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// Well formed (64 hex digits) but matching no file, for cases where a digest only has to pass the
// format check.
const std::string kDigest = std::string(64, 'a');
// The Windows address; the linux case in EachSystemInstallsItsOwnBuild expects the same folder
// with kelvane-linux-x86_64 as the last segment.
const std::string kURL = "https://example.invalid/download/Kelvane.exe";

// Both digests default to kDigest, so unless a case overrides one, only the version decides the
// offer.
Release release(std::string version, std::string windows = kDigest, std::string linux = kDigest) {
  return Release{1, std::move(version), std::move(windows), std::move(linux)};
}

// A linux amd64 build at 1.6.25: 1.6.26 counts as newer, 1.6.25 does not.
UpdaterOptions options(std::string os = "linux") {
  UpdaterOptions o;
  o.downloadURL = kURL;
  o.version = "1.6.25";
  o.os = std::move(os);
  o.arch = "amd64";
  return o;
}

// Digests are kept as given, with no case folding; an absent linux_sha256 stays empty; a
// non-object document or any member of the wrong JSON type is refused.
TEST(ReleaseTest, DecodesThePayloadAndRefusesMembersOfTheWrongType) {
  auto r = decodeRelease(R"({"at":1765000000,"version":"1.6.26","windows_sha256":"AB","linux_sha256":"cd"})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->At, 1765000000);
  EXPECT_EQ(r->Version, "1.6.26");
  EXPECT_EQ(r->WindowsSHA256, "AB");
  EXPECT_EQ(r->LinuxSHA256, "cd");
  auto bare = decodeRelease(R"({"version":"1.6.26","windows_sha256":"ab"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->LinuxSHA256, "");
  for (const char* bad :
       {"[]", "not json", R"({"version":1})", R"({"at":"x"})", R"({"windows_sha256":false})", R"({"linux_sha256":{}})"})
    EXPECT_FALSE(decodeRelease(bad)) << bad;
}

TEST(ReleaseTest, OnlyANewerVersionWithAWellFormedDigestIsOffered) {
  struct Case {
    Release r;
    bool offered;
  };
  const Case cases[] = {
      {release("1.6.26"), true},
      {release("1.7.0"), true},
      {release("1.6.25"), false},
      {release("1.6"), false},
      {release("1.6.25.1"), false},
      {release("1.6.x"), false},
      {release("1.6.24"), false},
      {release("1.6.26", std::string(62, 'a')), false},  // 31 bytes
      {release("1.6.26", std::string(64, 'g')), false},  // not hexadecimal
      {release("1.6.26", upper(sha256Hex("x"))), true},  // either case
  };
  for (const auto& c : cases) {
    // A fresh App and Updater for each case, so no release from an earlier case lingers.
    App app(Folders{});
    Updater u(app, options());
    u.useRelease(c.r);
    auto st = u.updateStatus();
    EXPECT_EQ(st.has_value(), c.offered) << c.r.Version << " " << c.r.WindowsSHA256;
    if (st) {
      EXPECT_EQ(st->Version, c.r.Version);
    }
  }
}

// With no download address nothing could be fetched, so even 9.0.0 is not offered.
TEST(ReleaseTest, NoDownloadAddressMeansNoOffer) {
  App app(Folders{});
  UpdaterOptions o = options();
  o.downloadURL.clear();
  Updater u(app, o);
  u.useRelease(release("9.0.0"));
  EXPECT_FALSE(u.updateStatus());
}

// installableFor returns the running system's digest with its own file address; an empty or
// 62-digit Linux digest, arm64, or an empty address gives nothing.
TEST(ReleaseTest, EachSystemInstallsItsOwnBuild) {
  const Release both = release("1.6.26", "AA" + std::string(62, '0'), "BB" + std::string(62, '1'));
  const Release windowsOnly = release("1.6.26", kDigest, "");
  struct Case {
    const char* what;
    Release r;
    const char* os;
    const char* arch;
    std::string url;
    std::optional<Installable> want;
  };
  const Case cases[] = {
      {"windows", both, "windows", "amd64", kURL, Installable{kURL, both.WindowsSHA256}},
      {"linux", both, "linux", "amd64", kURL,
       Installable{"https://example.invalid/download/kelvane-linux-x86_64", both.LinuxSHA256}},
      {"linux without its build", windowsOnly, "linux", "amd64", kURL, std::nullopt},
      {"linux with a short digest", release("1.6.26", kDigest, std::string(62, 'b')), "linux", "amd64", kURL,
       std::nullopt},
      {"linux on arm64", both, "linux", "arm64", kURL, std::nullopt},
      {"no address", both, "windows", "amd64", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = installableFor(c.r, c.url, c.os, c.arch);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(got->url, c.want->url) << c.what;
      EXPECT_EQ(got->sha256, c.want->sha256) << c.what;
    }
  }

  // A Linux build offers a release without its file only for the site.
  App app(Folders{});
  // Linux with no linux_sha256: still offered, but with Auto false, and a press fails with the
  // same error as having no release at all.
  Updater u(app, options("linux"));
  u.useRelease(windowsOnly);
  ASSERT_TRUE(u.updateStatus());
  EXPECT_FALSE(u.updateStatus()->Auto);
  auto st = u.startUpdate();
  ASSERT_FALSE(st);
  EXPECT_EQ(friendly(st.error()), "Обновление не найдено");
  // release() fills linux_sha256 with kDigest, so this offer can be installed and Auto turns true.
  u.useRelease(release("1.6.27"));
  EXPECT_TRUE(u.updateStatus()->Auto);
}

TEST(ReleaseTest, RestartEnvironmentCarriesTheMarkOnce) {
  // Every KELVANE_UPDATED entry, including the empty one, is dropped and one KELVANE_UPDATED=1 is
  // appended at the end; KELVANE_UPDATED_X only shares the prefix and stays.
  auto env = restartEnvironment({"PATH=/bin", "KELVANE_UPDATED=", "KELVANE_UPDATED_X=2", "KELVANE_UPDATED=1"});
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "KELVANE_UPDATED_X=2", "KELVANE_UPDATED=1"}));
}

// A download server whose answers the test scripts.
class DownloadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opened first, since several tests read what fetch, swap and the worker log.
    ASSERT_TRUE(openLog(tmp.path() / "kelvane.log"));
    server.server.Get("/download/kelvane-linux-x86_64", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      {
        std::unique_lock lock(gateMu);
        // Blocks this server thread while open is false; hold() closes the gate and letThrough()
        // opens it. TearDown also calls letThrough() so no handler is left blocked when the server
        // stops.
        gateCv.wait(lock, [this] { return open; });
      }
      if (status != 200) {
        res.status = status;
        return;
      }
      if (huge) {
        // 400 MB of zeros (past the 256 MiB limit), produced as it is read.
        const std::size_t total = 400'000'000;
        res.set_content_provider(total, "application/octet-stream",
                                 [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                   // One shared MiB of zeros; each call writes at most that much,
                                   // and sent records how far the stream got before the reader
                                   // stopped.
                                   static const std::string zeros(1 << 20, '\0');
                                   std::size_t n = std::min(length, zeros.size());
                                   if (!sink.write(zeros.data(), n)) return false;
                                   sent += n;
                                   (void)offset;
                                   return true;
                                 });
        return;
      }
      res.set_content(body, "application/octet-stream");
    });
    server.start();
    exe = tmp.path() / "kelvane";
    // The content "old program" makes it visible whether a swap replaced the file.
    writeAll(exe, "old program");
  }
  void TearDown() override { letThrough(); }

  // Holds answers back until letThrough().
  void hold() {
    std::lock_guard lock(gateMu);
    open = false;
  }
  void letThrough() {
    std::lock_guard lock(gateMu);
    open = true;
    gateCv.notify_all();
  }
  // The Windows address; the Updater derives the Linux route that this server answers, which is
  // why worker tests count requests there.
  std::string url() const { return server.url("/download/Kelvane.exe"); }
  std::string log() const { return readAll(tmp.path() / "kelvane.log"); }
  // The download's part files left in tmp.
  std::vector<std::string> partFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp.path()))
      if (e.path().filename().string().ends_with(kPartSuffix)) out.push_back(e.path().filename().string());
    return out;
  }

  // Options that download from the local server straight into tmp.
  UpdaterOptions localOptions() {
    UpdaterOptions o = options();
    o.downloadURL = url();
    o.exe = exe;
    // Only the direct client, and exe inside tmp, so the swap happens in the test folder.
    o.clients = {&direct};
    return o;
  }

  TempDir tmp;
  LocalHttpServer server;
  net::HttpClient direct;
  fs::path exe;
  std::string body = "new program " + std::string(300'000, 'x');
  int status = 200;
  bool huge = false;
  std::atomic<int> requests{0};
  std::atomic<std::size_t> sent{0};
  std::mutex gateMu;
  std::condition_variable gateCv;
  // Guarded by gateMu; true lets answers through at once.
  bool open = true;
};

using FetchTest = DownloadFixture;

TEST_F(FetchTest, ADigestInOtherLetterCaseIsAcceptedAndProgressReachesTheEnd) {
  std::vector<int> pcts;
  const fs::path file = tmp.path() / "kelvane.new";
  // The expected digest is upper case and must still match.
  auto st = fetchVerified({&direct}, Cancel(), server.url("/download/kelvane-linux-x86_64"), "Kelvane/1.6.25", file,
                          upper(sha256Hex(body)), [&](int p) { pcts.push_back(p); });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(readAll(file), body);
  // The written file gets mode 0755 so it can be executed.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  ASSERT_FALSE(pcts.empty());
  EXPECT_EQ(pcts.back(), 100);
  // Progress never goes down and ends at 100.
  EXPECT_TRUE(std::is_sorted(pcts.begin(), pcts.end()));
}

TEST_F(FetchTest, TheDirectAttemptFollowsAFailedProxiedOne) {
  // The proxied client is sent to a proxy that is not there.
  const int deadPort = freeLoopbackPort();
  // Points at a free port that nothing listens on, so this client fails before reaching the server
  // and the direct client then makes the only request.
  net::HttpClient proxied(
      net::ClientOptions{.proxy = [deadPort](const std::string&) -> Result<std::optional<std::string>> {
        return std::optional<std::string>("http://127.0.0.1:" + std::to_string(deadPort));
      }});
  const fs::path file = tmp.path() / "kelvane.new";
  auto st = fetchVerified({&proxied, &direct}, Cancel(), server.url("/download/kelvane-linux-x86_64"), "Kelvane/1.6.25",
                          file, sha256Hex(body), nullptr);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(readAll(file), body);
  EXPECT_EQ(requests.load(), 1);
  EXPECT_EQ(countOf(log(), "update download: "), 1) << log();
}

TEST_F(FetchTest, FailuresEndInTheirMessages) {
  const fs::path file = tmp.path() / "kelvane.new";
  const std::string target = server.url("/download/kelvane-linux-x86_64");
  struct Case {
    const char* what;
    int status;
    std::string digest;
    fs::path file;
    std::string message;
    // The expected request count shows which failures move on to the next client.
    int requests;  // a mismatch or no access ends without a second attempt
  };
  // A directory at the target path makes creating the file fail.
  fs::create_directory(tmp.path() / "a-folder");
  const Case cases[] = {
      {"digest differs", 200, sha256Hex(body + "x"), file,
       "Файл обновления не прошёл проверку. Скачайте программу с сайта", 1},
      {"not found", 404, sha256Hex(body), file,
       "Не удалось скачать обновление. Проверьте интернет или скачайте программу с сайта", 2},
      {"file cannot be made", 200, sha256Hex(body), tmp.path() / "a-folder",
       "Нет доступа к папке программы. Скачайте новую версию с сайта", 1},
  };
  for (const auto& c : cases) {
    status = c.status;
    // The counter is shared by the fixture, so it is reset for each case.
    requests = 0;
    // The same client is listed twice so that a retry can be counted.
    auto st = fetchVerified({&direct, &direct}, Cancel(), target, "Kelvane/1.6.25", c.file, c.digest, nullptr);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(friendly(st.error()), c.message) << c.what;
    EXPECT_EQ(requests.load(), c.requests) << c.what;
    EXPECT_FALSE(fs::is_regular_file(c.file)) << c.what;
    EXPECT_EQ(partFiles(), std::vector<std::string>{}) << c.what;
  }
  // Only the 404 case is retried: two attempts, two logged HTTP 404 lines.
  EXPECT_EQ(countOf(log(), "update download: HTTP 404"), 2) << log();
}

TEST_F(FetchTest, AnEndlessAnswerStopsAfterTheLimitWithoutASecondAttempt) {
  huge = true;
  const fs::path file = tmp.path() / "kelvane.new";
  auto st = fetchVerified({&direct, &direct}, Cancel(), server.url("/download/kelvane-linux-x86_64"), "Kelvane/1.6.25",
                          file, sha256Hex(""), nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(friendly(st.error()), "Файл обновления не прошёл проверку. Скачайте программу с сайта");
  // Reading stopped at the limit and what had arrived is gone.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(partFiles(), std::vector<std::string>{});
  EXPECT_EQ(requests.load(), 1);
  // sent staying below the full length shows the download stopped early instead of reading the
  // whole answer.
  EXPECT_LT(sent.load(), 400'000'000u);
}

TEST(SwapTest, TheNewFileTakesThePlaceAndTheOldOneIsKept) {
  TempDir tmp;
  const fs::path exe = tmp.path() / "Kelvane.exe";
  writeAll(exe, "old");
  writeAll(withSuffix(exe, ".new"), "new");
  writeAll(withSuffix(exe, ".old"), "older still");
  // exe moves to .old, replacing the earlier .old, and .new takes its name.
  ASSERT_TRUE(swapExe(exe, withSuffix(exe, ".new")));
  EXPECT_EQ(readAll(exe), "new");
  EXPECT_EQ(readAll(withSuffix(exe, ".old")), "old");
  EXPECT_FALSE(fs::exists(withSuffix(exe, ".new")));

  // Called with 100 ms and 10 ms; it returns true both when it deletes .old and when no .old
  // exists.
  EXPECT_TRUE(removeOldExe(exe, 100ms, 10ms));
  EXPECT_FALSE(fs::exists(withSuffix(exe, ".old")));
  EXPECT_TRUE(removeOldExe(exe, 100ms, 10ms));  // nothing there
}

TEST(SwapTest, AFailedSwapKeepsTheRunningFile) {
  TempDir tmp;
  ASSERT_TRUE(openLog(tmp.path() / "kelvane.log"));
  const fs::path exe = tmp.path() / "Kelvane.exe";

  // The executable cannot be moved aside: its ".old" name is a folder that holds something.
  writeAll(exe, "old");
  writeAll(withSuffix(exe, ".new"), "new");
  fs::create_directory(withSuffix(exe, ".old"));
  writeAll(withSuffix(exe, ".old") / "x", "x");
  // A non-empty folder at .old cannot be replaced by a rename, so the first move fails and exe
  // keeps its content.
  auto st = swapExe(exe, withSuffix(exe, ".new"));
  ASSERT_FALSE(st);
  EXPECT_EQ(friendly(st.error()), "Нет доступа к папке программы. Скачайте новую версию с сайта");
  EXPECT_EQ(readAll(exe), "old");
  fs::remove_all(withSuffix(exe, ".old"));

  // The new file cannot be put in place: the old one is put back.
  fs::remove(withSuffix(exe, ".new"));
  // With .new missing, exe is moved to .old, the second rename fails, and exe is moved back,
  // leaving no .old; across both parts the log holds two "update: rename " lines.
  st = swapExe(exe, withSuffix(exe, ".new"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kelvane::errors::updateNoAccess));
  EXPECT_EQ(readAll(exe), "old");
  EXPECT_FALSE(fs::exists(withSuffix(exe, ".old")));
  const std::string log = readAll(tmp.path() / "kelvane.log");
  EXPECT_EQ(countOf(log, "update: rename "), 2) << log;
  EXPECT_EQ(countOf(log, "the old exe stays at"), 0) << log;
}

using WorkerTest = DownloadFixture;

TEST_F(WorkerTest, APressDownloadsSwapsAndAsksForARestart) {
  App app(Folders{tmp.path(), tmp.path(), tmp.path()});
  Updater u(app, localOptions());
  // The Linux digest is given upper case; body must still match it.
  u.useRelease(release("1.6.26", kDigest, upper(sha256Hex(body))));
  ASSERT_TRUE(u.updateStatus());
  EXPECT_TRUE(u.updateStatus()->Auto);

  // Holding the gate keeps the worker in the download stage, so presses and releases can be tried
  // mid-download.
  hold();
  ASSERT_TRUE(u.startUpdate());
  EXPECT_EQ(u.updateStatus()->Stage, UpdateStage::download);
  // A second press while it runs changes nothing; a newer release is not taken meanwhile.
  ASSERT_TRUE(u.startUpdate());
  u.useRelease(release("1.6.27", kDigest, sha256Hex(body)));
  EXPECT_EQ(u.updateStatus()->Version, "1.6.26");
  // No restart is asked for before the swap has happened.
  EXPECT_FALSE(u.restartWanted());
  letThrough();
  // wait() returns after the worker has finished, so the checks below see its final state.
  u.wait();

  // One request in total: the second press did not start another download.
  EXPECT_EQ(requests.load(), 1);
  auto st = u.updateStatus();
  EXPECT_EQ(st->Stage, UpdateStage::restart);
  EXPECT_EQ(st->Pct, 100);
  EXPECT_TRUE(u.restartWanted());
  EXPECT_EQ(readAll(exe), body);
  EXPECT_EQ(readAll(withSuffix(exe, ".old")), "old program");
  EXPECT_FALSE(fs::exists(withSuffix(exe, ".new")));
}

TEST_F(WorkerTest, AFailedAttemptShowsItsMessageAndCanBeRepeated) {
  App app(Folders{tmp.path(), tmp.path(), tmp.path()});
  Updater u(app, localOptions());
  u.useRelease(release("1.6.26", kDigest, sha256Hex(body + "tampered")));
  // The digest does not match body, so this attempt must fail after the download.
  ASSERT_TRUE(u.startUpdate());
  u.wait();
  auto st = u.updateStatus();
  EXPECT_EQ(st->Stage, UpdateStage::idle);
  EXPECT_EQ(st->Error, "Файл обновления не прошёл проверку. Скачайте программу с сайта");
  EXPECT_FALSE(u.restartWanted());
  EXPECT_EQ(readAll(exe), "old program");
  EXPECT_FALSE(fs::exists(withSuffix(exe, ".new")));
  EXPECT_NE(log().find("update: the downloaded file does not match the signed release"), std::string::npos) << log();

  // A newer release keeps the last error on show until the next press.
  u.useRelease(release("1.6.27", kDigest, sha256Hex(body)));
  EXPECT_EQ(u.updateStatus()->Version, "1.6.27");
  EXPECT_EQ(u.updateStatus()->Error, "Файл обновления не прошёл проверку. Скачайте программу с сайта");
  // The new press clears the old error at once, before the download runs.
  ASSERT_TRUE(u.startUpdate());
  EXPECT_EQ(u.updateStatus()->Error, "");
  u.wait();
  EXPECT_EQ(u.updateStatus()->Stage, UpdateStage::restart);
  EXPECT_EQ(readAll(exe), body);
}

// startUpdate refuses while there is no release, while an App job is unfinished and while
// installing is set; no refusal reaches the server or touches exe.
TEST_F(WorkerTest, NoPressIsTakenWithoutAReleaseOrWhileWorkRuns) {
  App app(Folders{tmp.path(), tmp.path(), tmp.path()});
  Updater u(app, localOptions());
  auto st = u.startUpdate();
  ASSERT_FALSE(st);
  EXPECT_EQ(friendly(st.error()), "Обновление не найдено");

  u.useRelease(release("1.6.26", kDigest, sha256Hex(body)));
  auto job = app.addJob(JobKind::download, "app");
  st = u.startUpdate();
  ASSERT_FALSE(st);
  EXPECT_EQ(friendly(st.error()), "Дождитесь окончания скачивания и установки");
  EXPECT_EQ(u.updateStatus()->Stage, UpdateStage::idle);
  // Marking the job done removes that reason, so the next refusal comes from installing alone.
  app.update(job, [](Job& j) { j.Done = true; });
  {
    // installing is set under app.mu, the lock App state is changed under.
    std::lock_guard lock(app.mu);
    app.installing = true;
  }
  st = u.startUpdate();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kelvane::errors::updateBusy));
  EXPECT_EQ(requests.load(), 0);
  EXPECT_EQ(readAll(exe), "old program");
}

TEST(UpdateLoopTest, OffersWhatTheServiceSignedAndOnlyLogsWhatFails) {
  ServiceFixture svc;
  ASSERT_TRUE(svc.ready());
  TempDir tmp;
  ASSERT_TRUE(openLog(tmp.path() / "kelvane.log"));
  svc.publishSigned("/update", R"({"at":1,"version":"1.6.26","windows_sha256":")" + kDigest + R"("})");
  // The client trusts the fixture's key and pin, so only envelopes signed with svc.signing verify.
  ServiceClient client(svc.config());
  App app(Folders{});
  Updater u(app, options("windows"));
  Cancel stop;
  // The short afterSuccess and afterError delays let the loop ask again within milliseconds of
  // each rewrite.
  std::thread loop([&] { updateLoop(u, client, stop, {.afterSuccess = 20ms, .afterError = 20ms}); });
  // Checks the condition every 10 ms for up to 60 s and returns its final value.
  auto waitFor = [&](auto done) {
    for (auto until = std::chrono::steady_clock::now() + 60s; !done() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    return done();
  };
  EXPECT_TRUE(waitFor([&] { return u.updateStatus().has_value(); }));

  // Signed by another key, or not an envelope at all: logged, and the offer stays.
  auto other = publish::newSigningKey();
  ASSERT_TRUE(other);
  // Signed by a key the client does not trust; it must fail verification even though it offers a
  // newer version.
  auto forged =
      publish::signEnvelope(other->privatePEM, R"({"version":"1.7.0","windows_sha256":")" + kDigest + R"("})");
  ASSERT_TRUE(forged);
  writeText(svc.www / "update", *forged);
  EXPECT_TRUE(
      waitFor([&] { return readAll(tmp.path() / "kelvane.log").find("update: bad signature") != std::string::npos; }));
  writeText(svc.www / "update", "not an envelope");
  EXPECT_TRUE(waitFor(
      [&] { return readAll(tmp.path() / "kelvane.log").find("update: envelope: invalid JSON") != std::string::npos; }));
  // Cancel ends the loop so join returns; the offer must still be the first, valid release.
  stop.cancel();
  loop.join();
  ASSERT_TRUE(u.updateStatus());
  EXPECT_EQ(u.updateStatus()->Version, "1.6.26");
}

TEST(UpdateLoopTest, NoServiceOrNoDownloadAddressMeansNoRequest) {
  TempDir tmp;
  ASSERT_TRUE(openLog(tmp.path() / "kelvane.log"));
  App app(Folders{});
  // An empty API list means there is no service to ask.
  ServiceClient none(ServiceConfig{{}, kDigest, kDigest, "1.6.25"});
  Updater u(app, options());
  updateLoop(u, none, Cancel());  // returns at once
  LocalHttpServer service;
  std::atomic<int> asked{0};
  // Counts requests so the test can show that none reached the server.
  service.server.Get("/update", [&](const httplib::Request&, httplib::Response&) { ++asked; });
  service.start();
  ServiceClient local(ServiceConfig{{service.url()}, kDigest, kDigest, "1.6.25"});
  UpdaterOptions noAddress = options();
  noAddress.downloadURL.clear();
  Updater quiet(app, noAddress);
  // Returns without asking /update, since without a download address no release could be offered.
  updateLoop(quiet, local, Cancel());
  EXPECT_EQ(asked.load(), 0);
  const std::string log = readAll(tmp.path() / "kelvane.log");
  EXPECT_NE(log.find("update: no service is configured"), std::string::npos) << log;
  EXPECT_NE(log.find("update: no download address is configured"), std::string::npos) << log;
}

}  // namespace
}  // namespace kelvane::service
