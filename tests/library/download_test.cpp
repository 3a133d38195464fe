// Downloads through the fake ipatool: names, progress, cancellation, queueing, refusals and
// the move into the library.
#include <zip.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/messages.h"
#include "ipatool/fake_tool_fixture.h"
#include "library/download.h"
#include "support/outcome.h"

namespace kelvane::library {

namespace fs = std::filesystem;
using ipatool::readAll;
using kelvane::testing::refusalText;
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The cases show how downloadNamePart cleans a title. Punctuation is dropped, so "Clash: Royale!"
// becomes "Clash Royale". A title with nothing left, such as "!!!", or one of the form "ID 123"
// falls back to "app", while "IDEA" is kept. The result is cut to 60 characters, not bytes: 30 x
// plus 40 two-byte letters becomes 30 x plus 30 letters.
TEST(DownloadNames, NamePartOfTheIncomingFile) {
  // Builds n copies of a two-byte UTF-8 letter, so the cut in the last case can be checked by
  // characters rather than bytes.
  auto zh = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "ж";
    return s;
  };
  std::pair<std::string, std::string> cases[] = {{"Clash: Royale!", "Clash Royale"},
                                                 {"!!!", "app"},
                                                 {"ID 123", "app"},
                                                 {std::string(70, 'a'), std::string(60, 'a')},
                                                 {"IDEA", "IDEA"},
                                                 {std::string(30, 'x') + zh(40), std::string(30, 'x') + zh(30)}};
  for (const auto& [title, want] : cases) EXPECT_EQ(downloadNamePart(title), want) << title;
}

// downloadedBytes adds the ".tmp" file to the files directly inside the parts folder, without
// descending into subfolders. Traced: 7 bytes of .tmp plus 5 bytes of p0 gives 12, the 100 bytes
// of sub/p1 are ignored, and removing .tmp leaves 5.
TEST(DownloadNames, BytesCountTheTemporaryFileAndThePieces) {
  TempDir dir;
  fs::path out = dir.path() / "a.ipa";
  // With neither the temporary file nor the parts folder present, the count is zero rather than an
  // error.
  EXPECT_EQ(downloadedBytes(out), 0);
  std::ofstream(out.string() + ".tmp") << std::string(7, 'x');
  EXPECT_EQ(downloadedBytes(out), 7);
  fs::create_directories(out.string() + ".tmp.ipatool-parts/sub");
  std::ofstream(out.string() + ".tmp.ipatool-parts/p0") << std::string(5, 'x');
  std::ofstream(out.string() + ".tmp.ipatool-parts/sub/p1") << std::string(100, 'x');
  EXPECT_EQ(downloadedBytes(out), 12);
  fs::remove(out.string() + ".tmp");
  EXPECT_EQ(downloadedBytes(out), 5);
}

// Runs Downloads against the fake ipatool with one logged-in profile. The hooks record
// lost-session reports and installs under app.mu, because those hooks are called from the download
// threads.
class DownloadTest : public ipatool::FakeToolFixture {
 protected:
  void SetUp() override {
    ipatool::FakeToolFixture::SetUp();
    // The profile owns apps 123 and 456, so any other id, such as 999, fails as not owned.
    scenario({{"owned", {123, 456}}});
    // The session must be logged in before any fetch, since every fetch goes through
    // session(id).download.
    ASSERT_TRUE(session(kProfile).login(Cancel(), "ann@example.com", "pw-1", ""));
    fs::create_directories(app.libDir);
    DownloadHooks hooks;
    hooks.fetch = [this](const Cancel& c, const std::string& id, std::int64_t appID, const std::string& out) {
      return session(id).download(c, appID, out);
    };
    // Also called after a successful download with no error, which the first test records as an
    // empty message for the profile.
    hooks.sessionLost = [this](const std::string& id, const std::optional<Error>& e) {
      std::lock_guard lock(app.mu);
      lost.emplace_back(id, friendly(e));
    };
    hooks.installDownloaded = [this](const JobRef& job, const fs::path& p) {
      std::lock_guard lock(app.mu);
      installs.emplace_back(job->ID, p);
    };
    // A one-hour limit keeps the time limit from firing in normal tests, and 20 ms sampling lets
    // the short fake transfers report progress.
    downloads =
        std::make_unique<Downloads>(app, library, hooks, DownloadTimings{.limit = limit, .progressEvery = 20ms});
  }
  void TearDown() override {
    // Downloads is destroyed before the fixture is torn down, so its work ends while the fake tool
    // still exists.
    downloads.reset();
    ipatool::FakeToolFixture::TearDown();
  }

  // Copies the job under app.mu so the test reads a consistent snapshot while a download thread
  // updates it.
  Job job(const JobRef& j) {
    std::lock_guard lock(app.mu);
    return *j;
  }
  // Waits until the job has reported bytes, which means ipatool is writing.
  void waitForBytes(const JobRef& j) {
    while (job(j).Bytes == 0 && !job(j).Done) std::this_thread::sleep_for(10ms);
  }
  // The error_code form makes a missing folder give an empty list instead of throwing. Sorting
  // lets results be compared with fixed lists.
  std::vector<std::string> names(const fs::path& dir) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Writes a minimal IPA, a zip holding only Payload/Game.app/Info.plist, whose display name is
  // the given text, inserted without escaping.
  fs::path writeIPA(const std::string& displayName) {
    fs::path path = tmp.path() / "real.ipa";
    std::string plist = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
                        "<key>CFBundleIdentifier</key><string>com.example.game</string>"
                        "<key>CFBundleDisplayName</key><string>" +
                        displayName +
                        "</string>"
                        "<key>CFBundleShortVersionString</key><string>2.0</string></dict></plist>";
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    // The buffer is not handed to libzip to free, and libzip reads it at zip_close. So plist must
    // stay alive until the close below.
    zip_file_add(z, "Payload/Game.app/Info.plist", zip_source_buffer(z, plist.data(), plist.size(), 0), 0);
    EXPECT_EQ(zip_close(z), 0);
    return path;
  }

  static constexpr const char* kProfile = "aaaaaaaaaaaa";
  DownloadProfile ann{kProfile, "ann@example.com"};
  App app{Folders{data, tmp.path() / "out", data / "library"}};
  Library library{app};
  // Tests that need the time limit to fire build their own Downloads with a short limit.
  std::chrono::milliseconds limit = std::chrono::hours(1);
  std::unique_ptr<Downloads> downloads;
  // Pairs of profile id and friendly error text, one for each sessionLost call.
  std::vector<std::pair<std::string, std::string>> lost;
  std::vector<std::pair<std::int64_t, fs::path>> installs;
};

// A title of the form "ID 123" with surrounding spaces is treated as id-only. Its incoming file is
// named "app_123_<key>.ipa", and after the transfer the job takes the display name from
// Info.plist. The final file is then named "Game Deluxe_123_<key>.ipa".
TEST_F(DownloadTest, AnIdOnlyTitleTakesTheAppsOwnNameFromItsMetadata) {
  fs::path ipa = writeIPA("Game: Deluxe");
  // downloadFrom makes the fake tool deliver this exact file, so its bytes and size can be
  // compared below.
  scenario({{"owned", {123}}, {"downloadFrom", ipa.string()}});
  // An empty refusal text means the start was accepted and the job runs in the background.
  ASSERT_EQ(refusalText(downloads->startDownload(123, " ID 123 ", true, ann)), "");
  downloads->waitForTasks();
  auto j = job(app.jobs.back());
  std::string key = accountKey("ann@example.com");
  EXPECT_TRUE(j.Done);
  EXPECT_EQ(j.Error, "");
  EXPECT_EQ(j.Stage, JobStage::done);
  EXPECT_EQ(j.Pct, 100);
  EXPECT_EQ(j.Title, "Game: Deluxe");
  // The account shown on the job is masked, keeping only the first two letters of the local part.
  EXPECT_EQ(j.Account, "an***@example.com");
  EXPECT_EQ(j.Profile, kProfile);
  EXPECT_EQ(j.Bytes, static_cast<std::int64_t>(fs::file_size(ipa)));
  EXPECT_EQ(j.File, (app.libDir / ("Game Deluxe_123_" + key + ".ipa")).string());
  EXPECT_EQ(readAll(j.File), readAll(ipa));
  // The tool's last run must have been told to write into the incoming folder, which is empty
  // afterwards because the file was moved.
  auto args = runs().back()["args"];
  EXPECT_NE(std::find(args.begin(), args.end(), (app.libDir / "incoming" / ("app_123_" + key + ".ipa")).string()),
            args.end());
  EXPECT_TRUE(names(app.libDir / "incoming").empty());
  // The install hook ran once because the third argument was true. The next test passes false and
  // sees no install.
  EXPECT_EQ(installs, (std::vector<std::pair<std::int64_t, fs::path>>{{j.ID, fs::path(j.File)}}));
  EXPECT_EQ(lost, (std::vector<std::pair<std::string, std::string>>{{kProfile, ""}}));
}

TEST_F(DownloadTest, ANamedDownloadKeepsItsNameAndReportsBytesWhileRunning) {
  // partsDir makes the fake tool write pieces, so Bytes comes from the parts folder while the 600
  // ms transfer runs.
  scenario({{"owned", {123}}, {"downloadSize", 100000}, {"downloadMillis", 600}, {"partsDir", true}});
  ASSERT_EQ(refusalText(downloads->startDownload(123, "Clash: Royale!", false, ann)), "");
  auto j = app.jobs.back();
  waitForBytes(j);
  EXPECT_GT(job(j).Bytes, 0);
  downloads->waitForTasks();
  EXPECT_EQ(job(j).File, (app.libDir / ("Clash Royale_123_" + accountKey("ann@example.com") + ".ipa")).string());
  EXPECT_EQ(job(j).Bytes, 100000);
  EXPECT_TRUE(installs.empty());
}

// Uses a hook that reports the listing's size, 50000, so Total comes from the listing rather than
// from the file's 100000 bytes.
TEST_F(DownloadTest, ProgressCarriesTheListingsTotalTheSpeedAndTheFinishingStep) {
  // The listing's size is half the file here, so that the step after "every byte is in" lasts
  // half the transfer and a sampler sees it.
  DownloadHooks hooks;
  hooks.fetch = [this](const Cancel& c, const std::string& id, std::int64_t appID, const std::string& out) {
    return session(id).download(c, appID, out);
  };
  // Counts fileSize calls so the test can check the listing is asked exactly once per job.
  std::atomic<int> asked{0};
  hooks.fileSize = [&asked](const Cancel&, std::int64_t appID) -> std::int64_t {
    ++asked;
    return appID == 123 ? 50000 : 0;
  };
  downloads = std::make_unique<Downloads>(app, library, hooks, DownloadTimings{.limit = limit, .progressEvery = 20ms});
  scenario({{"owned", {123}}, {"downloadSize", 100000}, {"downloadMillis", 2500}});
  ASSERT_EQ(refusalText(downloads->startDownload(123, "Game", false, ann)), "");
  auto ref = app.jobs.back();
  std::set<JobStage> stages;
  std::int64_t total = 0, fastest = 0;
  // Polls every 5 ms until the job is done. It keeps the stages seen, the largest Total and the
  // largest download speed, and checks that the finish stage reports no speed.
  for (Job j = job(ref); !j.Done; j = job(ref)) {
    stages.insert(j.Stage);
    total = std::max(total, j.Total);
    if (j.Stage == JobStage::download) fastest = std::max(fastest, j.Speed);
    if (j.Stage == JobStage::finish) EXPECT_EQ(j.Speed, 0);
    std::this_thread::sleep_for(5ms);
  }
  downloads->waitForTasks();
  Job end = job(ref);
  EXPECT_EQ(end.Error, "");
  // One call, although progress is sampled many times, so the size is not looked up on each
  // sample.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(total, 50000);
  EXPECT_TRUE(stages.contains(JobStage::download));
  EXPECT_TRUE(stages.contains(JobStage::finish));
  EXPECT_GT(fastest, 0) << "a speed while bytes came in";
  EXPECT_EQ(end.Stage, JobStage::done);
  EXPECT_EQ(end.Speed, 0);
  EXPECT_EQ(end.Bytes, 100000);
}

// Runs once writing a single temporary file and once writing pieces. Each cancelled round must
// leave the incoming folder empty and no file beside it.
TEST_F(DownloadTest, CancellingMidWayLeavesNoFileAnywhere) {
  for (bool parts : {false, true}) {
    // A 60-second transfer cannot finish on its own here, so the job is still downloading when it
    // is cancelled.
    scenario({{"owned", {123}}, {"downloadSize", 100000}, {"downloadMillis", 60000}, {"partsDir", parts}});
    // runDownload returns the job itself instead of a refusal text, so the test can follow it.
    auto j = downloads->runDownload(123, "Game", false, ann);
    waitForBytes(j);
    // cancelJob succeeds here because the transfer is still running. A later test shows a refused
    // cancel once the transfer is over.
    ASSERT_TRUE(app.cancelJob(job(j).ID));
    downloads->waitForTasks();
    EXPECT_EQ(job(j).Stage, JobStage::cancelled);
    EXPECT_TRUE(job(j).Canceled);
    EXPECT_EQ(job(j).Error, "");
    EXPECT_EQ(names(app.libDir / "incoming"), std::vector<std::string>{}) << parts;
    EXPECT_EQ(names(app.libDir), std::vector<std::string>{"incoming"}) << parts;
  }
}

// Both jobs run under the same profile, so the second stays queued while the first holds the tool.
TEST_F(DownloadTest, ASecondDownloadWaitsQueuedUntilTheFirstEnds) {
  scenario({{"owned", {123, 456}}, {"downloadSize", 100000}, {"downloadMillis", 60000}});
  auto first = downloads->runDownload(123, "One", false, ann);
  waitForBytes(first);
  auto second = downloads->runDownload(456, "Two", false, ann);
  EXPECT_EQ(job(second).Stage, JobStage::queued);
  EXPECT_EQ(job(first).Stage, JobStage::download);
  // The scenario is switched to a fast one before the cancel, so the queued job runs quickly to
  // done when it gets its turn.
  scenario({{"owned", {123, 456}}});
  ASSERT_TRUE(app.cancelJob(job(first).ID));
  downloads->waitForTasks();
  EXPECT_EQ(job(second).Stage, JobStage::done);
  EXPECT_EQ(job(first).Stage, JobStage::cancelled);
}

// A start is refused while the same app is downloading for the account, and again once its file is
// in the library.
TEST_F(DownloadTest, StartChecksRefuseRepeatsOfTheSameAppForTheSameAccount) {
  scenario({{"owned", {123}}, {"downloadSize", 1000}, {"downloadMillis", 60000}});
  auto running = downloads->runDownload(123, "Game", false, ann);
  EXPECT_EQ(refusalText(downloads->startDownload(123, "Game", false, ann)), "Это приложение уже скачивается");
  (void)app.cancelJob(job(running).ID);
  downloads->waitForTasks();

  // Fast scenario, so the accepted download ends and its file exists for the next refusal.
  scenario({{"owned", {123}}});
  ASSERT_EQ(refusalText(downloads->startDownload(123, "Game", false, ann)), "");
  downloads->waitForTasks();
  EXPECT_EQ(refusalText(downloads->startDownload(123, "Game", false, ann)),
            "Это приложение уже скачано с этого аккаунта. Оно в разделе «Скачанные приложения». Чтобы скачать "
            "заново, сначала удалите файл.");
  // Another account's copy has another owner key, so it may be downloaded too.
  ASSERT_TRUE(session("bbbbbbbbbbbb").login(Cancel(), "ann@example.com", "pw-1", ""));
  // The profile passed names a different account than ann, so this start is accepted and a second
  // file is kept.
  EXPECT_EQ(
      refusalText(downloads->startDownload(123, "Game", false, DownloadProfile{"bbbbbbbbbbbb", "bob@example.com"})),
      "");
  downloads->waitForTasks();
  EXPECT_EQ(names(app.libDir).size(), 3u);  // two files and "incoming"
}

// Repeats five times because the race may not show up on every try.
TEST_F(DownloadTest, TwoRequestsAtOnceForTheSameAppStartOneDownload) {
  scenario({{"owned", {123}}, {"downloadSize", 1000}, {"downloadMillis", 60000}});
  for (int round = 0; round < 5; ++round) {
    std::string answers[2];
    {
      // Both requests arrive while the job list is busy, and go on together once it is free.
      std::unique_lock lock(app.mu);
      std::thread a([&] { answers[0] = refusalText(downloads->startDownload(123, "Game", false, ann)); });
      std::thread b([&] { answers[1] = refusalText(downloads->startDownload(123, "Game", false, ann)); });
      std::this_thread::sleep_for(50ms);
      lock.unlock();
      a.join();
      b.join();
    }
    int running = 0;
    {
      std::lock_guard lock(app.mu);
      // Jobs from earlier rounds stay in the list but are done, so only this round's accepted job
      // counts.
      for (const auto& j : app.jobs) running += j->Done ? 0 : 1;
    }
    EXPECT_EQ(running, 1) << round;
    // Exactly one of the two answers is empty: one start was accepted and the other refused.
    EXPECT_EQ(answers[0].empty() + answers[1].empty(), 1) << answers[0] << " / " << answers[1];
    // Cancels everything so the next round starts with no running job.
    for (const auto& j : app.jobs) (void)app.cancelJob(j->ID);
    downloads->waitForTasks();
  }
}

// Builds its own Downloads with a displayName hook, which runs after the transfer. Cancelling from
// inside it tests the moment between transfer and end.
TEST_F(DownloadTest, ACancelAfterTheTransferIsTooLateAndChangesNothing) {
  downloads.reset();
  fs::path ipa = writeIPA("Game");
  scenario({{"owned", {123}}, {"downloadFrom", ipa.string()}});
  DownloadHooks hooks;
  hooks.fetch = [this](const Cancel& c, const std::string& id, std::int64_t appID, const std::string& out) {
    return session(id).download(c, appID, out);
  };
  hooks.installDownloaded = [this](const JobRef& job, const fs::path& p) { installs.emplace_back(job->ID, p); };
  // Holds the result of the cancel made from inside the hook, checked after the job ends.
  Status lateCancel;
  // Reading the app's name happens after the transfer and before the job ends: the page's
  // cancel arrives right then.
  hooks.displayName = [&](const fs::path&) {
    std::int64_t id = 0;
    {
      std::lock_guard lock(app.mu);
      id = app.jobs.back()->ID;
    }
    lateCancel = app.cancelJob(id);
    return std::string("Game");
  };
  downloads = std::make_unique<Downloads>(app, library, hooks);
  // The id-only title makes the job read the display name, so the hook fires. The true flag makes
  // it install the file.
  ASSERT_EQ(refusalText(downloads->startDownload(123, "ID 123", true, ann)), "");
  downloads->waitForTasks();
  auto j = job(app.jobs.back());
  ASSERT_FALSE(lateCancel);
  // The cancel is refused with a message, and the job still ends as done with its file and one
  // install.
  EXPECT_EQ(friendly(lateCancel.error()), "Скачивание уже закончилось, отменить нельзя");
  EXPECT_TRUE(j.Done);
  EXPECT_FALSE(j.Canceled);
  EXPECT_EQ(j.Stage, JobStage::done);
  EXPECT_TRUE(fs::exists(j.File));
  EXPECT_EQ(installs.size(), 1u);
}

// App 999 is not owned, so the fake tool refuses it. An empty title falls back to the app id,
// giving "999".
TEST_F(DownloadTest, AFailedDownloadReportsTheMessageAndTellsTheSessionCheck) {
  auto j = downloads->runDownload(999, "", false, ann);
  downloads->waitForTasks();
  EXPECT_EQ(job(j).Title, "999");
  EXPECT_TRUE(job(j).Done);
  EXPECT_NE(job(j).Stage, JobStage::done);
  EXPECT_EQ(job(j).Error, friendly(Error(errors::notOwned)));
  EXPECT_EQ(names(app.libDir / "incoming"), std::vector<std::string>{});
  // The tool's refusal is logged with the app id, while the job shows the friendly form.
  EXPECT_NE(log().find("download 999: license is required"), std::string::npos) << log();
  ASSERT_EQ(lost.size(), 1u);
  // The session check gets the same friendly text the job shows.
  EXPECT_EQ(lost[0].second, job(j).Error);
}

// The test holds the profile's tool itself, so the job can only wait. The 50 ms limit must expire
// during that wait, before fetch is ever called.
TEST_F(DownloadTest, TheTimeLimitCoversTheWaitForTheProfilesTurn) {
  downloads.reset();
  DownloadHooks hooks;
  bool fetched = false;
  hooks.fetch = [&](const Cancel&, const std::string&, std::int64_t, const std::string&) -> Result<std::string> {
    fetched = true;
    return fail("not reached");
  };
  downloads = std::make_unique<Downloads>(app, library, hooks, DownloadTimings{.limit = 50ms});
  JobRef j;
  {
    // takeNow gives a guard that keeps the profile's turn until the end of this block.
    auto turn = app.tools.takeNow(ann.id, ToolLocks::Use::download);
    ASSERT_TRUE(turn);
    j = downloads->runDownload(123, "Game", false, ann);
    // Sleeping 100 ms, twice the limit, before releasing the turn makes the time limit expire
    // first.
    std::this_thread::sleep_for(100ms);
  }
  downloads->waitForTasks();
  EXPECT_TRUE(job(j).Done);
  EXPECT_EQ(job(j).Error, friendly(Error(errors::timedOut)));
  EXPECT_FALSE(fetched);
}

// The search for the newest version that runs on the phone, over version lists whose minimum
// iOS rises with the version: the chosen file is the only one left, and the downloads stay
// within ⌈log₂ n⌉ + 1.
class FitSearchTest : public DownloadTest {
 protected:
  // Replaces the Downloads built by DownloadTest with one that also has hooks to list versions,
  // fetch a chosen version and read a version's displayed number.
  void SetUp() override {
    DownloadTest::SetUp();
    downloads.reset();
    DownloadHooks hooks;
    hooks.fetch = [this](const Cancel& c, const std::string& id, std::int64_t appID, const std::string& out) {
      return session(id).download(c, appID, out);
    };
    hooks.fetchVersion = [this](const Cancel& c, const std::string& id, std::int64_t appID, const std::string& out,
                                const std::string& v) { return session(id).download(c, appID, out, v); };
    hooks.versionIds = [this](const Cancel& c, const std::string& id, std::int64_t appID) {
      return session(id).listVersions(c, appID);
    };
    hooks.displayVersion = [this](const Cancel& c, const std::string& id, std::int64_t appID, const std::string& v) {
      auto m = session(id).versionMeta(c, appID, v);
      // A version whose metadata cannot be read shows as an empty string.
      return m ? m->Version : std::string();
    };
    downloads =
        std::make_unique<Downloads>(app, library, hooks, DownloadTimings{.limit = limit, .progressEvery = 20ms});
  }
  // Versions 1.1 … 1.n of app 123, oldest first, needing the given iOS versions.
  void versions(const std::vector<std::string>& minIOS, int downloadMillis = 0) {
    // Version ids start at 900001, so the i-th entry, counting from zero, is id 900001+i with
    // version "1.(i+1)".
    json ids = json::array(), info = json::object();
    for (std::size_t i = 0; i < minIOS.size(); ++i) {
      std::string id = std::to_string(900001 + i);
      ids.push_back(id);
      info[id] = {{"version", "1." + std::to_string(i + 1)}, {"date", "2021-01-01T08:00:00Z"}, {"minIOS", minIOS[i]}};
    }
    scenario(
        {{"owned", {123}}, {"versions", {{"123", ids}}}, {"versionInfo", info}, {"downloadMillis", downloadMillis}});
  }
  // Counts the fake tool's runs that had a "download" argument, each one transfer, to check the
  // download bound.
  int downloadRuns() const {
    int n = 0;
    for (const auto& r : runs())
      for (const auto& a : r["args"]) n += a == "download";
    return n;
  }
  // Keeps only the entries listed as library files.
  std::vector<FileEntry> libraryFiles() {
    std::vector<FileEntry> out;
    for (auto& f : library.listFiles())
      if (f.library) out.push_back(f);
    return out;
  }
};

TEST_F(FitSearchTest, FindsTheNewestVersionThePhoneRunsWithinTheDownloadBound) {
  struct Case {
    std::vector<std::string> minIOS;
    std::string phone;
    std::string chosen;  // the version kept; empty: none fits
  };
  const std::vector<Case> cases = {
      {{"12.0", "12.0", "13.0", "14.0", "15.0", "15.0", "16.0", "17.0"}, "17.2", "1.8"},  // the newest fits
      {{"12.0", "13.0", "14.0", "15.0", "16.0", "16.0", "17.0", "17.0"}, "14.0", "1.3"},  // the third of eight
      {{"12.0", "12.0", "13.0", "14.0", "15.0", "15.0", "16.0", "17.0"}, "16.1", "1.7"},
      {{"15.0", "15.0", "16.0", "16.0", "17.0", "17.0", "17.0", "18.0"}, "14.8", ""},  // none fits
      {{"9.0", "10.0", "11.0", "12.0", "13.0"}, "9.3.5", "1.1"},
      {{"16.0"}, "15.0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("phone " + c.phone + ", " + std::to_string(c.minIOS.size()) + " versions");
    // Clears the previous case's library files and record file, so each case starts with an empty
    // library and is not refused as already downloaded.
    for (auto& f : libraryFiles()) fs::remove(f.path);
    fs::remove(recordFile);
    versions(c.minIOS);
    auto j = downloads->runDownload(123, "Game", false, ann, DownloadChoice{"", true, c.phone});
    downloads->waitForTasks();
    int bound = 1;
    while ((1u << (bound - 1)) < c.minIOS.size()) ++bound;
    EXPECT_LE(downloadRuns(), bound);
    EXPECT_EQ(names(app.libDir / "incoming"), std::vector<std::string>{});
    auto files = libraryFiles();
    if (c.chosen.empty()) {
      EXPECT_EQ(job(j).Error, jobmsg::noVersionFits("App 123", c.phone, c.minIOS[0]));
      EXPECT_TRUE(files.empty());
    } else {
      EXPECT_EQ(job(j).Error, "");
      EXPECT_EQ(job(j).Stage, JobStage::done);
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(files[0].version, c.chosen);
      EXPECT_EQ(job(j).File, files[0].path);
    }
    EXPECT_EQ(job(j).Step, "") << "the step text goes when the search ends";
  }
}

TEST_F(FitSearchTest, CancelledMidSearchLeavesNoFile) {
  // 600 ms for each probe download gives the test time to cancel between probes.
  versions({"12.0", "13.0", "14.0", "15.0", "16.0", "16.0", "17.0", "17.0"}, 600);
  auto j = downloads->runDownload(123, "Game", false, ann, DownloadChoice{"", true, "14.0"});
  // Once the second probe runs, the first one's verdict is in.
  for (auto until = std::chrono::steady_clock::now() + 120s;
       job(j).Step.find("(2 из") == std::string::npos && !job(j).Done && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  // The step text names the phone's iOS and the version being tried. The cancel is sent while a
  // probe is running.
  ASSERT_NE(job(j).Step.find("Подбираем версию для iOS 14.0: пробуем 1."), std::string::npos) << job(j).Step;
  ASSERT_TRUE(app.cancelJob(job(j).ID));
  downloads->waitForTasks();
  EXPECT_TRUE(job(j).Canceled);
  EXPECT_EQ(names(app.libDir / "incoming"), std::vector<std::string>{});
  EXPECT_TRUE(libraryFiles().empty());
}

TEST_F(FitSearchTest, AChosenVersionReplacesTheFileOfTheApp) {
  versions({"12.0", "13.0", "14.0"});
  // Without a choice the newest version, 1.3, is downloaded.
  ASSERT_EQ(refusalText(downloads->startDownload(123, "Game", false, ann)), "");
  downloads->waitForTasks();
  ASSERT_EQ(libraryFiles().size(), 1u);
  EXPECT_EQ(libraryFiles()[0].version, "1.3");
  EXPECT_EQ(refusalText(downloads->startDownload(123, "Game", false, ann)), jobmsg::kAlreadyDownloaded);
  // Choosing version id 900001 explicitly is accepted despite the file already present. The new
  // file replaces the old one, leaving one file at 1.1 with its minimum iOS recorded.
  ASSERT_EQ(refusalText(downloads->startDownload(123, "Game", false, ann, DownloadChoice{"900001", false, ""})), "");
  downloads->waitForTasks();
  auto files = libraryFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].version, "1.1");
  EXPECT_EQ(files[0].minIOS, "12.0");
}

}  // namespace
}  // namespace kelvane::library
