// Faults at every step of the real program's life: a kill in the middle of work, a copy that
// froze, files that are damaged or cannot be written. Each case looks at what is on disk
// afterwards and at what the next start shows, not only at the reply.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/mount.h>
#include <sys/types.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "device/ipa_builder.h"
#include "support/running_app.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, which covers
// processes that end while /proc is scanned.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Processes whose command line mentions `text` (the fake ipatool's output path names the
// test's own folder).
std::vector<pid_t> processesMentioning(const std::string& text) {
  std::vector<pid_t> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Only numeric entries are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // cmdline holds the arguments separated by NUL bytes, so the text is found within a single
    // argument.
    std::string cmd = readAll(e.path() / "cmdline");
    std::string stat = readAll(e.path() / "stat");
    // The state letter follows the last ')' and a space. The name in parentheses may itself hold
    // ')', hence rfind. A zombie has ended but stays listed until it is reaped.
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;  // ended
    if (cmd.find(text) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

bool pollUntil(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  // Checks every 50 ms until the limit, then once more, so a condition met right at the end still
  // counts.
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// A small tmpfs of its own: a disk that fills up, a folder that turns read-only. Root ignores
// permission bits, so a read-only mount is the one honest way to refuse its writes.
class SmallDisk {
 public:
  // Needs the right to mount. When the mount fails, mounted_ stays false and the tests skip.
  SmallDisk(const fs::path& at, std::size_t bytes) : at_(at) {
    fs::create_directories(at);
    std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, opts.c_str()) == 0;
  }
  ~SmallDisk() {
    // A lazy unmount, so files still open do not keep it mounted.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Writes one file until the disk is full; it is removed to free the space again.
  void fill() {
    std::FILE* f = std::fopen((at_ / "filler").c_str(), "wb");
    std::string chunk(4096, 'x');
    // Writes 4 KiB at a time, flushing so a full disk shows at once, until a write or flush falls
    // short.
    while (f && std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size() && std::fflush(f) == 0) {
    }
    if (f) std::fclose(f);
  }
  void free() { fs::remove(at_ / "filler"); }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// `dir` turned read-only where it is, through a read-only bind mount onto itself.
class ReadOnly {
 public:
  explicit ReadOnly(const fs::path& dir) : dir_(dir) {
    // A read-only flag can only be set on a bind mount by a later remount, so this takes two
    // steps.
    done_ = ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (done_ && ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      ::umount2(dir.c_str(), MNT_DETACH);
      // If the remount fails, the bind is undone and done_ stays false.
      done_ = false;
    }
  }
  ~ReadOnly() {
    if (done_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool done() const { return done_; }

 private:
  fs::path dir_;
  bool done_ = false;
};

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program finds the fake ipatool by name on a PATH that holds only this folder.
    fs::create_directories(tmp.path() / "bin");
    fs::create_symlink(FAKE_IPATOOL, tmp.path() / "bin" / "ipatool");
    // Two accounts, apps 123 and 456 owned, and each download 200000 bytes over 500 ms.
    std::ofstream(tmp.path() / "scenario.json") << json{
        {"accounts",
         {{"ann@example.com", {{"password", "pw-1"}, {"name", "Ann Lee"}}},
          {"bob@example.com", {{"password", "pw-2"}, {"name", "Bob Ray"}}}}},
        {"owned", {123, 456}},
        {"downloadSize", 200000},
        {"downloadMillis", 500}}.dump();
  }
  Env env(Env more = {}) const {
    more.emplace("PATH", (tmp.path() / "bin").string());
    more.emplace("FAKE_IPATOOL_SCENARIO", (tmp.path() / "scenario.json").string());
    return more;
  }
  void start(Env more = {}) {
    // The earlier RunningApp goes before a new one starts on the same data folder.
    app.reset();
    app = std::make_unique<RunningApp>(env(std::move(more)), &data);
    ASSERT_TRUE(app->started()) << app->process->output();
  }
  // Ends the running program as a power cut or the task manager would.
  void killProgram() {
    ::kill(app->process->pid(), SIGKILL);
    // SIGKILL runs none of the program's handlers, so what stays on disk is what a crash leaves.
    ASSERT_TRUE(app->process->waitExit(30s));
  }
  void scenario(const json& changes) {
    json s = json::parse(readAll(tmp.path() / "scenario.json"));
    // update replaces top-level keys and keeps the rest.
    s.update(changes);
    std::ofstream(tmp.path() / "scenario.json") << s.dump();
  }
  json call(const std::string& path, const json& body = json::object()) {
    auto r = app->api(path, body.dump());
    // null when no reply came. A body that is not JSON parses to a discarded value instead of
    // throwing.
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  json stateUntil(const std::function<bool(const json&)>& done) {
    json s;
    // Keeps the last state even when the limit passes, so the caller's checks fail showing its
    // content.
    pollUntil([&] {
      s = call("/api/state");
      return done(s);
    });
    return s;
  }
  std::string signIn(const std::string& email, const std::string& password) {
    EXPECT_EQ(call("/api/login", {{"email", email}, {"password", password}}), (json{{"ok", true}}));
    // The login call answers at once while the sign-in goes on, so the phase is polled until it
    // leaves working.
    json s = stateUntil([](const json& s) { return s["login"]["phase"] != "working"; });
    EXPECT_EQ(s["login"]["phase"], "idle") << s.dump();
    return s["profiles"]["active"];
  }

  TempDir tmp;
  fs::path data = tmp.path() / "data";
  std::unique_ptr<RunningApp> app;
};

TEST_F(Faults, AKillDuringADownloadTakesIpatoolAlongAndTheRetryWorks) {
  start();
  signIn("bob@example.com", "pw-2");
  // A 2 MB download over a minute is still running when the kill comes.
  scenario({{"downloadSize", 2000000}, {"downloadMillis", 60000}});
  EXPECT_EQ(call("/api/download", {{"id", 123}, {"name", "One"}}), (json{{"ok", true}}));
  // Bytes above zero show that the fake ipatool has started writing.
  stateUntil([](const json& s) { return !s["jobs"].empty() && s["jobs"][0]["bytes"] > 0; });
  const std::string incoming = (data / "library" / "incoming").string();
  ASSERT_FALSE(processesMentioning(incoming).empty()) << "the fake ipatool is not running";

  killProgram();
  // ipatool must end along with the program, even though none of the program's cleanup ran.
  EXPECT_TRUE(pollUntil([&] { return processesMentioning(incoming).empty(); }, 30s))
      << "ipatool outlived the program that started it";

  // A quick download for the retry.
  scenario({{"downloadSize", 1000}, {"downloadMillis", 0}});
  start();
  // The incoming folder is empty or gone after the restart.
  EXPECT_FALSE(fs::exists(data / "library" / "incoming") && !fs::is_empty(data / "library" / "incoming"));
  // The retry waits until the saved sign-in is known.
  stateUntil([](const json& s) { return s["account"]["known"] == true; });
  EXPECT_EQ(call("/api/download", {{"id", 123}, {"name", "One"}}), (json{{"ok", true}}));
  json s = stateUntil([](const json& s) { return !s["jobs"].empty() && s["jobs"][0]["done"] == true; });
  EXPECT_EQ(s["jobs"][0]["stage"], "done") << s["jobs"].dump();
  EXPECT_EQ(s["downloaded"], json::array({123}));
}

TEST_F(Faults, AFrozenCopyKeepsItsFolderAndASecondStartSaysSoAndEnds) {
  start();
  fs::create_directories(data / "library" / "incoming");
  std::ofstream(data / "library" / "incoming" / "busy.tmp") << "being written";
  // The address the first copy published; it must be unchanged at the end.
  const std::string url = readAll(data / "instance.url");
  ::kill(app->process->pid(), SIGSTOP);

  // A second copy on the same data folder while the first is stopped, not ended: it is still
  // running but cannot answer.
  Process second(kelvaneBinary(), env({{"KELVANE_DATA", data.string()},
                                       {"KELVANE_OUT", (tmp.path() / "out").string()},
                                       {"KELVANE_NO_WINDOW", "1"},
                                       {"KELVANE_LOOKUP_API", "http://127.0.0.1:9"}}));
  // The SIGCONT below comes before any assertion, so an early return cannot leave the first copy
  // stopped.
  auto status = second.waitExit(60s);
  ::kill(app->process->pid(), SIGCONT);
  ASSERT_TRUE(status) << "the second copy did not end";
  // The second copy ends with status 1, prints the expected message and serves no page of its own.
  EXPECT_EQ(*status, 1);
  EXPECT_NE(second.output().find("не отвечает"), std::string::npos) << second.output();
  EXPECT_EQ(second.output().find("Kelvane: http"), std::string::npos) << "it served a page of its own";
  // It leaves the first copy's address file and its half-written file alone, and the first copy
  // still answers.
  EXPECT_EQ(readAll(data / "instance.url"), url);
  EXPECT_TRUE(fs::exists(data / "library" / "incoming" / "busy.tmp"));
  auto state = app->api("/api/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
}

TEST_F(Faults, WritesThatFailOnAFullDiskAreRefusedAndTheOldValuesStay) {
  // A 4 MiB disk of its own, mounted over the data folder.
  SmallDisk disk(data, 4 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  start();
  // The first sign-in makes the session key; a disk without room fails it with the reason.
  disk.fill();
  // The login call itself is accepted; the failure shows in the state once the sign-in ends.
  EXPECT_EQ(call("/api/login", {{"email", "bob@example.com"}, {"password", "pw-2"}}), (json{{"ok", true}}));
  json failed = stateUntil([](const json& s) { return s["login"]["phase"] != "working"; });
  EXPECT_EQ(failed["login"]["phase"], "error");
  EXPECT_NE(failed["login"].value("message", "").find("Не удалось сохранить: "), std::string::npos)
      << failed["login"].dump();
  // The message carries the system's own reason after the save prefix.
  EXPECT_NE(failed["login"].value("message", "").find("No space left on device"), std::string::npos);
  // Nothing is kept from the failed sign-in.
  EXPECT_EQ(failed["profiles"]["list"], json::array());
  disk.free();
  std::string id = signIn("bob@example.com", "pw-2");
  // Values that the full disk below must not replace.
  EXPECT_EQ(call("/api/settings", {{"theme", "dark"}, {"lang", "en"}}), (json{{"ok", true}}));
  EXPECT_EQ(call("/api/profile/rename", {{"id", id}, {"label", "Work"}}), (json{{"ok", true}}));

  disk.fill();
  for (const auto& [path, body] :
       std::vector<std::pair<std::string, json>>{{"/api/settings", {{"theme", "light"}, {"lang", "ru"}}},
                                                 {"/api/profile/rename", {{"id", id}, {"label", "Home"}}}}) {
    // Each change is refused with the save prefix and the system's reason.
    json r = call(path, body);
    EXPECT_EQ(r["ok"], false) << path;
    std::string error = r.value("error", "");
    EXPECT_TRUE(error.starts_with("Не удалось сохранить: ")) << error;
    EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
  }
  // The program still shows the old label and theme.
  EXPECT_EQ(call("/api/state")["profiles"]["list"][0]["label"], "Work");
  auto page = app->client().Get("/?t=" + app->page.token);
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("data-theme=\"dark\""), std::string::npos);
  // The failed writes leave no .kelvane-part file behind.
  for (const auto& e : fs::directory_iterator(data))
    EXPECT_FALSE(e.path().filename().string().ends_with(".kelvane-part")) << e.path();

  // After a restart on a freed disk the old values are read back, so the files on disk were never
  // replaced.
  killProgram();
  disk.free();
  start();
  EXPECT_EQ(call("/api/state")["profiles"]["list"][0]["label"], "Work");
  page = app->client().Get("/?t=" + app->page.token);
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("data-theme=\"dark\""), std::string::npos);
}

TEST_F(Faults, AKillDuringADropLeavesAPartFileThatTheNextStartRemoves) {
  start();
  // Leftovers of earlier kills in every folder the program writes to, beside files of the
  // user's whose names only look alike.
  const fs::path out = app->outDir, exportDir = out.parent_path();
  // Leftovers ending in .kelvane-part in each folder the program writes to.
  std::vector<fs::path> ours{data / "settings.json.kelvane-part", data / "library" / "A_1_ab12cd34.ipa.kelvane-part",
                             data / "tools" / "ipatool.kelvane-part", exportDir / "Kelvane 1.zip.kelvane-part"};
  // User files with look-alike names: .part, .kelvane-part in the middle of the name, .tmp.
  std::vector<fs::path> users{out / "Game.ipa.part", exportDir / "Photos.zip.part", exportDir / "x.kelvane-part.txt",
                              data / "library" / "notes.tmp"};
  // The comma makes both steps a single loop statement.
  for (const auto& p : ours) fs::create_directories(p.parent_path()), std::ofstream(p) << "left";
  for (const auto& p : users) fs::create_directories(p.parent_path()), std::ofstream(p) << "mine";

  // An IPA with a 3 MiB binary, large enough that half of it is still in transit at the kill.
  testing::writeIpa(tmp.path() / "own.ipa", {.binarySize = 3 << 20});
  const std::string body = testing::fileBytes(tmp.path() / "own.ipa");
  // A raw socket lets the request stop halfway: the header promises the whole body, but only half
  // is sent.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(app->page.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string head = "POST /api/drop?name=Own.ipa HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app->page.port) +
                     "\r\nX-Token: " + app->page.token + "\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body.substr(0, body.size() / 2);
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test.
  ASSERT_EQ(::send(s, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // The part file shows the program is writing the upload when it is killed.
  EXPECT_TRUE(pollUntil([&] { return fs::exists(out / "Own.ipa.kelvane-part"); }, 30s));
  killProgram();
  ::close(s);
  // The kill leaves the part file behind.
  EXPECT_TRUE(fs::exists(out / "Own.ipa.kelvane-part"));

  start();
  // The restart removes each .kelvane-part leftover and keeps every user file as it was.
  EXPECT_FALSE(fs::exists(out / "Own.ipa.kelvane-part"));
  for (const auto& p : ours) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : users) EXPECT_EQ(readAll(p), "mine") << p;
  // A whole upload under the same name then succeeds.
  auto again = app->client().Post("/api/drop?name=Own.ipa", httplib::Headers{{"X-Token", app->page.token}}, body,
                                  "application/octet-stream");
  ASSERT_TRUE(again);
  EXPECT_EQ(json::parse(again->body).value("name", ""), "Own.ipa") << again->body;
}

TEST_F(Faults, AKillDuringASignInLeavesAFolderThatTheNextStartRemoves) {
  start();
  std::string kept = signIn("bob@example.com", "pw-2");
  // The next sign-in hangs inside ipatool.
  scenario({{"hang", "auth login"}});
  EXPECT_EQ(call("/api/login", {{"email", "ann@example.com"}, {"password", "pw-1"}}), (json{{"ok", true}}));
  // The fake ipatool's command line names the e-mail, so finding its process shows the sign-in is
  // under way.
  EXPECT_TRUE(pollUntil([&] { return processesMentioning("ann@example.com").size() > 0; }, 30s));
  std::vector<fs::path> homes;
  for (const auto& e : fs::directory_iterator(data / "profiles")) homes.push_back(e.path());
  // Bob's folder and the one made for the new sign-in.
  ASSERT_EQ(homes.size(), 2u) << "the sign-in has a folder of its own";
  killProgram();
  // As if ipatool had finished the sign-in after all.
  for (const auto& h : homes)
    if (h.filename() != kept) fs::create_directories(h / ".ipatool"), std::ofstream(h / ".ipatool" / "account") << "{}";

  scenario({{"hang", false}});
  start();
  // Bob's folder stays, and the other folder, which no profile lists, is removed and logged.
  EXPECT_TRUE(fs::is_directory(data / "profiles" / kept / ".ipatool"));
  std::size_t left = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(data / "profiles")) ++left;
  EXPECT_EQ(left, 1u);
  EXPECT_NE(readAll(data / "kelvane.log").find("that no profile lists"), std::string::npos);
  // Bob stays the active profile.
  EXPECT_EQ(call("/api/state")["profiles"]["active"], kept);
}

TEST_F(Faults, ADamagedProfileListIsKeptAsideAndRebuiltFromTheFolders) {
  start();
  std::string ann = signIn("ann@example.com", "pw-1");
  // A label that can be read back only while the list's structure survives.
  EXPECT_EQ(call("/api/profile/rename", {{"id", ann}, {"label", "Work"}}), (json{{"ok", true}}));
  std::string bob = signIn("bob@example.com", "pw-2");
  killProgram();
  // The profile list as written before the kill.
  const std::string good = readAll(data / "profiles.json");

  struct Damage {
    std::string name, text;
    bool labelsReadable;
  };
  // The second profile's e-mail becomes a number: the file still parses, but a field has the wrong
  // type.
  json wrongTypes = json::parse(good);
  wrongTypes["list"][1]["email"] = 5;
  // labelsReadable is true only for wrong types, where the label fields are intact.
  for (const Damage& d : {Damage{"cut", good.substr(0, good.size() / 2), false}, Damage{"empty", "", false},
                          Damage{"wrong types", wrongTypes.dump(), true}}) {
    SCOPED_TRACE(d.name);
    // Earlier kept copies are removed so each case sees the plain .damaged name.
    for (const auto& e : fs::directory_iterator(data))
      if (e.path().filename().string().starts_with("profiles.json.damaged")) fs::remove(e.path());
    std::ofstream(data / "profiles.json", std::ios::trunc) << d.text;
    start();
    json first = call("/api/state");
    ASSERT_TRUE(first.contains("notices")) << first.dump();
    // The first state carries the damage notice.
    EXPECT_NE(first["notices"][0].get<std::string>().find("Список профилей был повреждён"), std::string::npos);
    EXPECT_EQ(readAll(data / "profiles.json.damaged"), d.text) << "the damaged file is kept as it was";
    // The e-mails come back from each session.
    json s = stateUntil([](const json& s) {
      return s["profiles"]["list"].size() == 2 && s["profiles"]["list"][0]["email"] != "" &&
             s["profiles"]["list"][1]["email"] != "";
    });
    EXPECT_FALSE(s.contains("notices")) << "told once";
    std::map<std::string, json> byID;
    for (const auto& p : s["profiles"]["list"]) byID[p["id"]] = p;
    ASSERT_EQ(byID.size(), 2u) << s["profiles"].dump();
    // E-mails are shown masked: the first two letters, three stars, then the domain.
    EXPECT_EQ(byID[ann]["email"], "an***@example.com");
    EXPECT_EQ(byID[bob]["email"], "bo***@example.com");
    EXPECT_EQ(byID[ann].value("label", ""), d.labelsReadable ? "Work" : "");
    // The rebuilt list is written back with both profiles.
    EXPECT_EQ(json::parse(readAll(data / "profiles.json"))["list"].size(), 2u);
    killProgram();
  }
  // A second damage keeps the first copy.
  std::ofstream(data / "profiles.json", std::ios::trunc) << "{";
  start();
  // The copy from the last case, wrong types, stays, and the new damage goes to .damaged-2.
  EXPECT_EQ(readAll(data / "profiles.json.damaged"), wrongTypes.dump());
  EXPECT_EQ(readAll(data / "profiles.json.damaged-2"), "{");
}

TEST_F(Faults, ADamagedSessionKeySignsEveryoneOutAndSaysSoOnce) {
  start();
  signIn("bob@example.com", "pw-2");
  killProgram();
  // Truncates the session key to zero bytes.
  std::ofstream(data / "keychain.key", std::ios::trunc);
  start();
  int told = 0;
  // told adds up over every poll, so 1 at the end means only one state carried the notice.
  json s = stateUntil([&](const json& s) {
    for (const auto& n : s.value("notices", json::array()))
      if (n == "Ключ сессий был повреждён: войдите в Apple ID заново.") ++told;
    return told > 0 && s["account"]["known"] == true;
  });
  EXPECT_EQ(told, 1);
  // The saved sign-in is dropped.
  EXPECT_EQ(s["account"]["loggedIn"], false);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(call("/api/state").contains("notices"));
}

TEST_F(Faults, AReadOnlyDataFolderIsShownAtTheTopAndChangesAreRefused) {
  start();
  // A theme that must survive the read-only spell.
  EXPECT_EQ(call("/api/settings", {{"theme", "dark"}, {"lang", "en"}}), (json{{"ok", true}}));
  EXPECT_FALSE(call("/api/state").contains("problem"));
  killProgram();
  {
    // The read-only bind ends with this scope, before the last start.
    ReadOnly ro(data);
    if (!ro.done()) GTEST_SKIP() << "no bind mount can be made here";
    start();
    json s = call("/api/state");
    std::string problem = s.value("problem", "");
    // The problem names the folder and the system's reason.
    EXPECT_NE(problem.find(data.string()), std::string::npos) << s.dump();
    EXPECT_NE(problem.find("Read-only file system"), std::string::npos) << problem;
    json r = call("/api/settings", {{"theme", "light"}, {"lang", "ru"}});
    EXPECT_EQ(r["ok"], false);
    EXPECT_TRUE(r.value("error", "").starts_with("Не удалось сохранить: ")) << r.dump();
    killProgram();
  }
  start();
  // Once the folder is writable again the problem is gone, and the theme set before is still
  // there.
  EXPECT_FALSE(call("/api/state").contains("problem"));
  auto page = app->client().Get("/?t=" + app->page.token);
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("data-theme=\"dark\""), std::string::npos);
}

TEST_F(Faults, ALogOverTenMebibytesMovesAsideAtStart) {
  fs::create_directories(data);
  std::ofstream(data / "kelvane.log.1") << "older\n";
  {
    std::ofstream big(data / "kelvane.log");
    big << "first line\n";
  }
  // One byte over 10 MiB: 10485761.
  fs::resize_file(data / "kelvane.log", (10u << 20) + 1);
  start();
  // The big log replaced the older .1, and a new small log began.
  EXPECT_EQ(fs::file_size(data / "kelvane.log.1"), (10u << 20) + 1);
  EXPECT_TRUE(readAll(data / "kelvane.log.1").starts_with("first line"));
  EXPECT_LT(fs::file_size(data / "kelvane.log"), 1u << 20);

  // A log at the limit stays where it is.
  killProgram();
  // Exactly 10 MiB is not over the limit.
  fs::resize_file(data / "kelvane.log", 10u << 20);
  start();
  // The .1 file is still the one from before, and the log stayed where it was.
  EXPECT_EQ(fs::file_size(data / "kelvane.log.1"), (10u << 20) + 1);
  EXPECT_GE(fs::file_size(data / "kelvane.log"), 10u << 20);
}

TEST_F(Faults, ADownloadThatReceivesNothingEndsWithItsOwnMessage) {
  // Shortens the no-data limit to 2 seconds for the test; the error text below is the fixed one
  // shown to the user.
  start({{"KELVANE_TEST_STALL_SECONDS", "2"}});
  signIn("bob@example.com", "pw-2");
  // The download never sends any data.
  scenario({{"hang", "download"}});
  EXPECT_EQ(call("/api/download", {{"id", 123}, {"name", "One"}}), (json{{"ok", true}}));
  json s = stateUntil([](const json& s) { return !s["jobs"].empty() && s["jobs"][0]["done"] == true; });
  EXPECT_EQ(s["jobs"][0]["error"],
            "Загрузка остановилась: 5 минут не приходило данных. Проверьте интернет и попробуйте снова.")
      << s["jobs"].dump();
  // ipatool is ended along with the stalled job.
  EXPECT_TRUE(pollUntil([&] { return processesMentioning((data / "library" / "incoming").string()).empty(); }, 30s));
  // Nothing counts as downloaded.
  EXPECT_EQ(s["downloaded"], json::array());
}

TEST_F(Faults, DamagedLibraryFilesAreMarkedCountForNothingAndAreReplacedByANewDownload) {
  // A third app, so each kind of damage has a file of its own.
  scenario({{"owned", {123, 456, 789}}});
  start();
  signIn("bob@example.com", "pw-2");
  for (int id : {123, 456, 789}) {
    EXPECT_EQ(call("/api/download", {{"id", id}, {"name", "App"}}), (json{{"ok", true}}));
    stateUntil([](const json& s) { return s["jobs"].back()["done"] == true; });
  }
  json s = call("/api/state");
  ASSERT_EQ(s["downloaded"].size(), 3u) << s.dump();
  std::map<std::int64_t, fs::path> files;
  for (const auto& f : s["files"]) {
    EXPECT_FALSE(f.contains("damaged")) << f.dump();
    // With the name App, substr(4) starts at the ID, and stoll stops at the first non-digit.
    files[std::stoll(f["name"].get<std::string>().substr(4))] = f["path"].get<std::string>();
  }
  ASSERT_EQ(files.size(), 3u);

  // Cut in half, zero bytes, no ZIP at all.
  std::string whole = readAll(files[123]);
  // Three damages: half the file, zero bytes, and HTML.
  std::ofstream(files[123], std::ios::trunc | std::ios::binary) << whole.substr(0, whole.size() / 2);
  std::ofstream(files[456], std::ios::trunc);
  std::ofstream(files[789], std::ios::trunc) << "<html>not an app</html>";
  // The program finds the damage on its own.
  s = stateUntil([](const json& s) {
    int damaged = 0;
    for (const auto& f : s["files"]) damaged += f.contains("damaged");
    return damaged == 3;
  });
  EXPECT_EQ(s["downloaded"], json::array()) << "a damaged file is no download";
  for (const auto& f : s["files"]) EXPECT_FALSE(f.value("damaged", "").empty());

  // With every file damaged, the export is refused.
  json exported = call("/api/library-export");
  EXPECT_EQ(exported["ok"], false);
  EXPECT_EQ(exported["error"], "Выгружать нечего: выбранные файлы повреждены. Скачайте эти приложения заново.");

  // A new download replaces the damaged file; an export then takes it and leaves the others out.
  EXPECT_EQ(call("/api/download", {{"id", 123}, {"name", "App"}}), (json{{"ok", true}}));
  s = stateUntil([](const json& s) { return s["jobs"].back()["done"] == true && s["downloaded"].size() == 1; });
  EXPECT_EQ(s["downloaded"], json::array({123})) << s.dump();
  exported = call("/api/library-export");
  EXPECT_EQ(exported["ok"], true) << exported.dump();
  // Only the new download is exported; the two damaged files are counted separately.
  EXPECT_EQ(exported["count"], 1);
  EXPECT_EQ(exported["damaged"], 2);

  // A dropped file that is no readable IPA is refused, and nothing of it stays.
  auto drop = app->client().Post("/api/drop?name=Broken.ipa", httplib::Headers{{"X-Token", app->page.token}},
                                 whole.substr(0, whole.size() / 2), "application/octet-stream");
  ASSERT_TRUE(drop);
  json d = json::parse(drop->body);
  EXPECT_EQ(d["ok"], false);
  EXPECT_TRUE(d["error"].get<std::string>().starts_with("Это не IPA или файл повреждён: ")) << d.dump();
  // Neither the file nor its part file stays.
  EXPECT_FALSE(fs::exists(app->outDir / "Broken.ipa"));
  EXPECT_FALSE(fs::exists(app->outDir / "Broken.ipa.kelvane-part"));
}

TEST_F(Faults, AnImportOntoAFullDiskSaysSoStopsAndLeavesNothingHalfWritten) {
  // A 3 MiB disk over the data folder.
  SmallDisk disk(data, 3 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  // No reserve beyond the file itself: the second import below fits the small disk.
  start({{"KELVANE_TEST_IMPORT_RESERVE_MB", "0"}});
  fs::create_directories(app->outDir);
  // The 4 MiB binary cannot fit on a 3 MiB disk; the small one can.
  testing::writeIpa(app->outDir / "Big_42_ab12cd34.ipa", {.binarySize = 4 << 20});
  testing::writeIpa(app->outDir / "Small_43_ab12cd34.ipa", {.binarySize = 1000});
  json r = call("/api/library-import");
  EXPECT_EQ(r["ok"], false) << r.dump();
  // The disk says it has no room for the file: the import stops before writing a byte (a disk
  // that fills up while a copy is written stops it the same way, with the system's reason).
  EXPECT_EQ(r["error"], "Импорт остановлен: на диске осталось бы меньше 1 ГБ. Освободите место и повторите.");
  // Nothing is counted as damaged or added.
  EXPECT_EQ(r["result"]["damaged"], 0) << "a full disk is no damaged file";
  EXPECT_EQ(r["result"]["added"], 0) << "the import stopped at the first file";
  // Only folders remain in the library, no files.
  for (const auto& e : fs::directory_iterator(data / "library"))
    EXPECT_TRUE(e.is_directory()) << "left in the library: " << e.path();

  fs::remove(app->outDir / "Big_42_ab12cd34.ipa");
  r = call("/api/library-import");
  EXPECT_EQ(r["ok"], true) << r.dump();
  // With the big file gone, the small one is imported.
  EXPECT_EQ(r["result"]["added"], 1);
}

// One profile's download holds up nobody else: another profile's purchase listing and sign-in
// go on beside it, and the downloading profile's own listing is refused at once, not parked.
TEST_F(Faults, AnotherProfilesListingAndSignInGoOnWhileADownloadRuns) {
  start();
  const std::string ann = signIn("ann@example.com", "pw-1");
  const std::string bob = signIn("bob@example.com", "pw-2");
  ASSERT_NE(ann, bob);
  // A ten-minute download keeps bob's profile busy for the whole test.
  scenario({{"downloadSize", 2000000}, {"downloadMillis", 600000}});
  EXPECT_EQ(call("/api/download", {{"id", 123}, {"name", "One"}}), (json{{"ok", true}}));
  json s = stateUntil([](const json& s) { return !s["jobs"].empty() && s["jobs"][0]["bytes"] > 0; });
  const auto job = s["jobs"][0]["id"];

  // Bob's own listing is refused at once with this message.
  EXPECT_EQ(call("/api/purchases", {{"profile", bob}}),
            (json{{"ok", false}, {"error", "Дождитесь окончания скачивания с этого аккаунта"}}));
  const auto t0 = std::chrono::steady_clock::now();
  json other = call("/api/purchases", {{"profile", ann}});
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_EQ(other["ok"], true) << other.dump();
  // The time is printed, not checked.
  std::printf("another profile's purchase listing during a download: %lld ms\n", static_cast<long long>(took.count()));

  // Signing ann in again returns the same profile.
  EXPECT_EQ(signIn("ann@example.com", "pw-1"), ann);
  s = call("/api/state");
  ASSERT_FALSE(s["jobs"].empty());
  EXPECT_EQ(s["jobs"][0]["done"], false) << "the download ran the whole time";
  EXPECT_EQ(s["account"]["loggedIn"], true);
  // Cancels the long download so it does not run on after the test.
  EXPECT_EQ(call("/api/jobs/cancel", {{"id", job}})["ok"], true);
}

// A check of the saved sign-in that hangs at the start says what it waits for after a few
// seconds, and a sign-in of the same profile cuts it short instead of waiting two minutes.
TEST_F(Faults, AHungAccountCheckAtStartSaysWhyAndASignInCutsItShort) {
  start();
  signIn("bob@example.com", "pw-2");
  // After the restart, the check of the saved sign-in hangs.
  scenario({{"hang", "auth info"}});
  start();
  // The state gains a wait text while the check hangs, and the account stays unknown.
  json s = stateUntil([](const json& s) { return s["account"].contains("wait"); });
  EXPECT_EQ(s["account"]["wait"],
            "ipatool долго проверяет сохранённый вход (ждём до 2 минут). Можно войти заново — проверка прервётся.");
  EXPECT_EQ(s["account"]["known"], false);
  // Signing in the same profile ends the check: the account is known and signed in, with no wait
  // text.
  signIn("bob@example.com", "pw-2");
  s = call("/api/state");
  EXPECT_EQ(s["account"]["known"], true);
  EXPECT_EQ(s["account"]["loggedIn"], true);
  EXPECT_FALSE(s["account"].contains("wait"));
}

}  // namespace
}  // namespace kelvane
