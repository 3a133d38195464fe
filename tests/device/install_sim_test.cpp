// The installer against the simulated phone: AFC upload, the installation proxy's Install,
// the job the page follows, and one installation at a time.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <thread>

#include "core/app.h"
#include "core/messages.h"
#include "device/installer.h"
#include "device/iphone_sim.h"
#include "device/random_access.h"
#include "device/ipa_builder.h"
#include "support/temp_dir.h"

namespace kelvane::device {
namespace {

using namespace std::chrono_literals;
using kelvane::testing::IpaContents;
using kelvane::testing::IPhoneSim;

// Base64 through OpenSSL. EVP_EncodeBlock writes four characters per started three-byte group plus
// a terminating NUL, so the buffer has one spare byte and is cut back to the count returned. For
// example, 7 bytes give a 13-byte buffer and 12 characters.
std::string b64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// One progress report from installIPA; the defaulted equality lets whole sequences be compared
// with EXPECT_EQ.
struct Step {
  JobStage stage;
  std::int64_t pct;
  bool operator==(const Step&) const = default;
};

class InstallSim : public ::testing::Test {
 protected:
  // All three folders are the temporary directory. dir is declared before app, so it already
  // exists when this initializer calls dir.path().
  InstallSim() : app(Folders{dir.path(), dir.path(), dir.path()}) {}

  std::filesystem::path ipa(const std::string& name, IpaContents contents = {}) {
    auto p = dir.path() / name;
    kelvane::testing::writeIpa(p, contents);
    return p;
  }

  // installIPA on a file; the steps it reported and its result.
  Status install(const std::filesystem::path& path, std::vector<Step>* steps = nullptr, InstallLimits limits = {}) {
    // A file that cannot be opened is returned as the failure without reaching the phone.
    auto reader = openFileReader(path);
    if (!reader) return fail(reader.error());
    return installIPA(
        **reader,
        [&](JobStage s, std::int64_t p) {
          // Steps are kept only when the caller asked for them.
          if (steps) steps->push_back({s, p});
        },
        stop, limits);
  }

  nlohmann::json installs() { return sim.cmd({{"cmd", "installs"}, {"udid", "u1"}})["installs"]; }

  // Waits until every job is done (or about `limit` passes).
  bool allDone(std::chrono::seconds limit = 120s) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms)) {
      // The lock is taken for each check, so job threads can update jobs between polls. With no
      // jobs, all_of is true at once.
      std::lock_guard l(app.mu);
      if (std::all_of(app.jobs.begin(), app.jobs.end(), [](const JobRef& j) { return j->Done; })) return true;
    }
    return false;
  }

  IPhoneSim sim;
  TempDir dir;
  App app;
  Cancel stop;
};

TEST_F(InstallSim, UploadsTheFileAndHandsOverSinfAndPurchaseRecord) {
  sim.plug("u1");
  IpaContents contents;
  contents.bundle = "com.ex ample.é";  // stages as com.ex_ample._.ipa
  contents.sinf = std::string("SINF\0\x01\x02", 7);
  contents.itunes = kelvane::testing::purchaseRecord("buyer@example.com");
  contents.binarySize = 1300 * 1024;  // three chunks
  auto path = ipa("a.ipa", contents);
  std::vector<Step> steps;
  auto st = install(path, &steps);
  ASSERT_TRUE(st) << st.error().text();

  auto got = installs();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["PackagePath"], "PublicStaging/com.ex_ample._.ipa");
  const std::string bytes = kelvane::testing::fileBytes(path);
  EXPECT_EQ(got[0]["size"], bytes.size());
  EXPECT_EQ(got[0]["sha256"], kelvane::testing::sha256Hex(bytes)) << "the phone holds exactly the file";
  EXPECT_EQ(got[0]["ClientOptions"], nlohmann::json({{"ApplicationSINF", {{"$b64", b64(contents.sinf)}}},
                                                     {"iTunesMetadata", {{"$b64", b64(contents.itunes)}}}}));
  EXPECT_EQ(sim.cmd({{"cmd", "media"}, {"udid", "u1"}})["files"], nlohmann::json::object())
      << "the staging file is removed after the install";
  EXPECT_EQ(sim.stat("afc:first:0"), 1) << "packet numbers start at 0";
  EXPECT_EQ(sim.stat("afc:bad_packet_number"), 0) << "and run on by one";

  const std::int64_t size = static_cast<std::int64_t>(bytes.size());
  // installIPA reports connect without a percentage, then upload at 0, after each 524288 bytes
  // sent, and at 100. It then reports install at 0, each percentage the simulator sends, and done.
  // Upload percentages use integer division, so a 1,400,000-byte file would give 37 and 74.
  std::vector<Step> want{{JobStage::connect, -1},
                         {JobStage::upload, 0},
                         {JobStage::upload, 524288 * 100 / size},
                         {JobStage::upload, 1048576 * 100 / size},
                         {JobStage::upload, 100},
                         {JobStage::install, 0}};
  // These are the progress values the simulated phone reports during Install.
  for (int p : {5, 10, 15, 20, 30, 40, 50, 60, 70, 80, 90}) want.push_back({JobStage::install, p});
  want.push_back({JobStage::done, 100});
  EXPECT_EQ(steps, want);
}

TEST_F(InstallSim, AnIpaWithoutSinfOrPurchaseRecordSendsEmptyOptionsAndReplacesAnOldStagingFile) {
  sim.plug("u1");
  auto path = ipa("plain.ipa");
  // The failed attempt is also recorded as an Install request, which is why three entries are
  // expected below.
  ASSERT_TRUE(install(path));
  // A failed install leaves its staging file; the next one of the same bundle replaces it.
  sim.phone("u1", {{"install_error", {{"Error", "ApplicationVerificationFailed"}, {"ErrorDescription", "bad"}}}});
  EXPECT_FALSE(install(path));
  sim.phone("u1", {{"install_error", nullptr}});
  ASSERT_TRUE(install(path));
  auto got = installs();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["ClientOptions"], nlohmann::json::object());
  EXPECT_EQ(got[2]["sha256"], kelvane::testing::sha256Hex(kelvane::testing::fileBytes(path)));
  EXPECT_EQ(sim.stat("afc:8"), 3 + 2) << "remove before each upload and after each success";
}

// What goes wrong on the way, what installIPA says, and what the page shows.
TEST_F(InstallSim, FailuresEndWithTheirErrorAndMessage) {
  const std::string broken =
      "Связь с iPhone прервалась. Держите iPhone разблокированным во время установки, проверьте кабель и порт USB, "
      "отключите VPN и антивирус, затем повторите.";
  const std::string untrusted =
      "iPhone не доверяет этому компьютеру. Разблокируйте его и нажмите «Доверять». Если окна нет — один раз "
      "откройте iTunes с подключённым iPhone.";
  struct Case {
    const char* what;
    nlohmann::json knobs;               // null: no phone attached
    std::string error;                  // the start of the error text
    std::string message;                // what the page shows
    std::optional<JobStage> lastStage;  // nothing: no step reported
    // Left at its defaults except in two cases, which shorten the read time-out or the install
    // phase limit so they fail quickly.
    InstallLimits limits{};
  };
  // An empty error prefix matches any text, for cases where only the page message is checked. In
  // the two cases with limits set, a 300 ms read time-out meets a phone that stops answering, and
  // a 500 ms install limit meets steps 0.1 s apart.
  const Case cases[] = {
      {"old iOS",
       {{"install_error",
         {{"Error", "DeviceOSVersionTooLow"},
          {"ErrorDescription", "The system version is lower"},
          {"ErrorDetail", -402620383}}}},
       "DeviceOSVersionTooLow: The system version is lower",
       "Версия iOS слишком старая для этой версии приложения.",
       JobStage::install},
      {"signature refused",
       {{"install_error",
         {{"Error", "ApplicationVerificationFailed"}, {"ErrorDescription", "Failed to verify code signature"}}}},
       "ApplicationVerificationFailed",
       "iPhone отклонил приложение (проверка подписи не прошла). Failed to verify code signature",
       JobStage::install},
      {"other device error",
       {{"install_error", {{"Error", "MissingBundleExecutable"}}}},
       "MissingBundleExecutable",
       "Ошибка установки: MissingBundleExecutable",
       JobStage::install},
      {"full phone", {{"afc_write_error", 18}}, "загрузка на iPhone: afc error 18", broken, JobStage::upload},
      {"cable pulled mid-upload", {{"afc_break_after", 600000}}, "загрузка на iPhone: ", broken, JobStage::upload},
      {"connection lost while installing", {{"install_break", true}}, "установка: ", broken, JobStage::install},
      {"silent past the read time-out",
       {{"install_silent", -1}},
       "установка: ",
       broken,
       JobStage::install,
       {300ms, 60s}},
      {"install phase past its limit",
       {{"install_step_delay", 0.1}},
       "установка: истекло время ожидания",
       broken,
       JobStage::install,
       {10s, 500ms}},
      {"trust question pending", {{"trust", "pending"}}, "", untrusted, JobStage::connect},
      {"trust denied", {{"trust", "denied"}}, "", untrusted, JobStage::connect},
      {"no phone", nullptr, "", "iPhone не подключён. Подключите его кабелем.", std::nullopt},
  };
  IpaContents contents;
  contents.binarySize = 1200 * 1024;
  auto path = ipa("f.ipa", contents);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an unplugged phone. Every knob is reset to its default before the
    // case's own knobs are applied, so no failure carries over into the next case.
    sim.unplug();
    // With null knobs the phone stays unplugged, which gives the no-phone case.
    if (!c.knobs.is_null()) {
      // The case's knobs become a phone command for u1.
      nlohmann::json knobs = c.knobs;
      knobs["udid"] = "u1";
      knobs["cmd"] = "phone";
      sim.cmd({{"cmd", "phone"},
               {"udid", "u1"},
               {"afc_write_error", nullptr},
               {"afc_break_after", nullptr},
               {"install_error", nullptr},
               {"install_break", false},
               {"install_silent", nullptr},
               {"install_step_delay", 0},
               {"trust", "trusted"}});
      sim.cmd(knobs);
      sim.plug("u1");
    }
    std::vector<Step> steps;
    auto st = install(path, &steps, c.limits);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text().starts_with(c.error)) << st.error().text();
    EXPECT_EQ(friendly(st.error()), c.message) << st.error().text();
    // Compares the last stage reported, or nothing when no step was reported at all.
    EXPECT_EQ(steps.empty() ? std::nullopt : std::optional(steps.back().stage), c.lastStage);
  }
}

// Each step of an installation over TCP, as Apple's service on Windows is reached: a reset or
// a silent phone ends it as a broken link, with a log text that names the peer.
TEST(InstallLink, AResetOrAStallAtEachStepIsABrokenLink) {
  IPhoneSim sim(true);
  TempDir dir;
  IpaContents contents;
  contents.binarySize = 1200 * 1024;
  auto path = dir.path() / "f.ipa";
  kelvane::testing::writeIpa(path, contents);
  // The page message for a broken link, which every case below must produce.
  const std::string broken = friendly(Error(errors::deviceLink));
  struct Case {
    const char* step;
    nlohmann::json knobs;
    JobStage lastStage;
  } cases[] = {
      {"connect", {{"break_on", "StartService"}}, JobStage::connect},
      {"upload", {{"afc_break_after", 600000}}, JobStage::upload},
      {"install", {{"install_break", true}}, JobStage::install},
  };
  for (const auto& c : cases) {
    // A stalled step ends only at the caller's deadline, which also covers the ordinary steps
    // before it: it is set well above what the same steps took when the link broke at once.
    std::chrono::steady_clock::duration resetTook{};
    // Each step is broken first by a reset and then by a stall. The reset run's duration sets the
    // stall run's deadline.
    for (const std::string mode : {"reset", "stall"}) {
      SCOPED_TRACE(std::string(c.step) + " " + mode);
      sim.unplug();
      // Clears the break knobs of earlier cases, then applies this case's knobs and its mode.
      nlohmann::json knobs{{"break_on", nullptr}, {"afc_break_after", nullptr}, {"install_break", false}};
      knobs.update(c.knobs);
      knobs["break_mode"] = mode;
      sim.plug("u1", knobs);
      auto reader = openFileReader(path);
      ASSERT_TRUE(reader);
      std::vector<JobStage> seen;
      // For example, if the reset run took 100 ms, the stall run gets max(3 s, 2 s) = 3 s; at 400
      // ms it gets 8 s.
      const auto limit = mode == "reset" ? std::chrono::steady_clock::duration(120s)
                                         : std::max<std::chrono::steady_clock::duration>(3s, 20 * resetTook);
      const auto started = std::chrono::steady_clock::now();
      auto st = installIPA(
          **reader, [&](JobStage s, std::int64_t) { seen.push_back(s); }, Cancel().withTimeout(limit),
          InstallLimits{.readTimeout = 1s, .installLimit = 60s});
      if (mode == "reset") resetTook = std::chrono::steady_clock::now() - started;
      ASSERT_FALSE(st);
      // The error must be deviceLink whether a reset or a stall ended the step.
      EXPECT_TRUE(st.error().is(errors::deviceLink)) << st.error().text();
      EXPECT_EQ(friendly(st.error()), broken) << st.error().text();
      // The error text names the simulator's address, so a log shows which peer the link was to.
      EXPECT_NE(st.error().text().find(sim.address()), std::string::npos) << st.error().text();
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.back(), c.lastStage);
    }
  }
}

TEST_F(InstallSim, AZeroBytePackageFailsBeforeTouchingThePhone) {
  sim.plug("u1");
  auto path = dir.path() / "empty.ipa";
  // Opening and closing the stream leaves an empty file.
  std::ofstream(path).close();
  auto st = install(path);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("не похоже на IPA: ")) << st.error().text();
  // No usbmux Connect was counted, so the failure came before any connection to the phone.
  EXPECT_EQ(sim.stat("usbmux:Connect"), 0);
}

TEST_F(InstallSim, JobsQueueRunOneAtATimeInOrderAndEachKeepsItsResult) {
  sim.plug("u1", {{"install_step_delay", 0.02}});
  Watcher watcher(app);
  Installer installer(app, watcher);
  IpaContents one, three;
  one.bundle = "com.example.one";
  one.name = "One";
  one.itunes = kelvane::testing::purchaseRecord("buyer@example.com");
  three.bundle = "com.example.three";
  auto p1 = ipa("one.ipa", one);
  auto p2 = dir.path() / "two.ipa";
  std::ofstream(p2) << "not a zip";
  auto p3 = ipa("three.ipa", three);

  // Watch for two installations at once while they run.
  std::atomic<bool> watching{true}, overlap{false};
  // Every 2 ms, under app.mu, counts jobs that have left the queue but are not done. More than one
  // at a time sets overlap.
  std::thread watch([&] {
    while (watching) {
      {
        std::lock_guard l(app.mu);
        int running = 0;
        for (const auto& j : app.jobs)
          if (!j->Done && j->Stage != JobStage::queued) ++running;
        if (running > 1) overlap = true;
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  // The three are requested back to back. The check below finds all of them listed at once, with
  // the last still queued, without a percentage, and titled with its file name.
  JobRef j1 = installer.runInstall(p1), j2 = installer.runInstall(p2), j3 = installer.runInstall(p3);
  {
    std::lock_guard l(app.mu);
    ASSERT_EQ(app.jobs.size(), 3u) << "three jobs at once";
    EXPECT_EQ(j3->Stage, JobStage::queued);
    EXPECT_EQ(j3->Pct, -1);
    EXPECT_EQ(j3->Kind, JobKind::install);
    EXPECT_EQ(j3->Title, "three.ipa");
  }
  ASSERT_TRUE(allDone());
  // allDone sees only that jobs are marked done; waitForTasks also waits for the installer's tasks
  // before the watch thread stops.
  installer.waitForTasks();
  watching = false;
  watch.join();
  EXPECT_FALSE(overlap) << "installations ran one at a time";

  std::lock_guard l(app.mu);
  EXPECT_EQ(j1->Stage, JobStage::done);
  EXPECT_EQ(j1->Pct, 100);
  EXPECT_EQ(j1->Error, "");
  EXPECT_EQ(j1->Title, "One") << "the app's name replaces the file name";
  EXPECT_EQ(j1->Account, maskEmail("buyer@example.com"));
  EXPECT_EQ(j1->File, p1.string());
  // two.ipa is not a zip, so its job ends with an error while still at the queued stage and never
  // reaches the phone.
  EXPECT_EQ(j2->Stage, JobStage::queued) << "failed before connecting";
  EXPECT_TRUE(j2->Error.starts_with("не похоже на IPA")) << j2->Error;
  EXPECT_EQ(j3->Stage, JobStage::done);
  // The installing flag is clear once the queue has run out.
  EXPECT_FALSE(app.installing);
  auto got = installs();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["PackagePath"], "PublicStaging/com.example.one.ipa") << "served in the order asked";
  EXPECT_EQ(got[1]["PackagePath"], "PublicStaging/com.example.three.ipa");
}

TEST_F(InstallSim, AfterThePageSaidGoodbyeQueuedInstallsEndCanceled) {
  // The installation on the phone lasts seconds, so the look below cannot miss it.
  sim.plug("u1", {{"install_step_delay", 0.2}});
  Watcher watcher(app);
  Installer installer(app, watcher);
  auto p1 = ipa("one.ipa");
  JobRef running = installer.runInstall(p1);
  JobRef queued = installer.runInstall(p1);
  for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;) {
    // until the first reaches the phone
    {
      std::lock_guard l(app.mu);
      if (running->Stage == JobStage::install) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard l(app.mu);
    // Setting closedAt marks that the page said goodbye. It is written under app.mu like the rest
    // of the shared state.
    app.closedAt = App::Clock::now();
  }
  ASSERT_TRUE(allDone());
  installer.waitForTasks();
  std::lock_guard l(app.mu);
  // The running job completes, while the queued one is canceled, marked cancelled and done, and
  // never uploaded.
  EXPECT_EQ(running->Stage, JobStage::done) << "a running installation finishes";
  EXPECT_TRUE(queued->Canceled);
  EXPECT_EQ(queued->Stage, JobStage::cancelled);
  EXPECT_TRUE(queued->Done);
  EXPECT_EQ(installs().size(), 1u) << "the canceled one never reached the phone";
}

TEST_F(InstallSim, AFinishedDownloadInstallsOnlyOnAUsablePhone) {
  Watcher watcher(app);
  Installer installer(app, watcher);
  auto path = ipa("d.ipa");
  // The download job is marked done before its file is handed to the installer.
  JobRef download = app.addJob(JobKind::download, "d");
  app.update(download, [](Job& j) { j.Done = true; });
  // With no phone seen yet, installDownloaded only leaves a note on the download job and adds no
  // install job.
  installer.installDownloaded(download, path);
  {
    std::lock_guard l(app.mu);
    EXPECT_EQ(download->Note, "Файл скачан. Подключите iPhone и нажмите «Установить».");
    EXPECT_EQ(app.jobs.size(), 1u) << "no install job";
  }
  sim.plug("u1");
  // pollDevice followed by waitForTasks lets the watcher record the plugged phone before the
  // second call.
  watcher.pollDevice(stop);
  watcher.waitForTasks();
  // The phone is now usable, so a second job, of kind install, is added and runs to done.
  installer.installDownloaded(download, path);
  ASSERT_TRUE(allDone());
  installer.waitForTasks();
  std::lock_guard l(app.mu);
  ASSERT_EQ(app.jobs.size(), 2u);
  EXPECT_EQ(app.jobs[1]->Kind, JobKind::install);
  EXPECT_EQ(app.jobs[1]->Stage, JobStage::done);
}

// Keeps the simulator honest: libimobiledevice's installer must get through it like a phone.
TEST_F(InstallSim, IdeviceinstallerInstallsThroughTheSimulator) {
  sim.plug("u1", {{"accept_client", "root"}});  // what libimobiledevice presents
  IpaContents contents;
  contents.sinf = "SINF";
  contents.binarySize = 2 * 1024 * 1024;
  auto path = ipa("tool.ipa", contents);
  auto run = [&] {
    std::string out;
    // Runs the tool under a 120 s timeout with stderr merged into stdout. All output is read
    // before pclose returns the exit status.
    FILE* p = ::popen(("timeout 120 ideviceinstaller -u u1 -i '" + path.string() + "' 2>&1").c_str(), "r");
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int rc = ::pclose(p);
    return std::make_pair(rc, out);
  };
  auto [rc, out] = run();
  EXPECT_EQ(rc, 0) << out;
  // The tool must print a progress line and the completion line, which shows that it reads the
  // simulator's status messages.
  EXPECT_NE(out.find("Install: GeneratingApplicationMap (90%)"), std::string::npos) << out;
  EXPECT_NE(out.find("Install: Complete"), std::string::npos) << out;
  auto got = installs();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["sha256"], kelvane::testing::sha256Hex(kelvane::testing::fileBytes(path)));
  EXPECT_EQ(got[0]["ClientOptions"]["ApplicationSINF"]["$b64"], b64("SINF"));
  EXPECT_EQ(sim.stat("afc:bad_packet_number"), 0);

  // With an install error set, the tool must exit non-zero and print the error name.
  sim.phone("u1", {{"install_error", {{"Error", "DeviceOSVersionTooLow"}, {"ErrorDescription", "too old"}}}});
  std::tie(rc, out) = run();
  EXPECT_NE(rc, 0);
  EXPECT_NE(out.find("DeviceOSVersionTooLow"), std::string::npos) << out;
}

}  // namespace
}  // namespace kelvane::device
