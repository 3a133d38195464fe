// Apple's service and driver on Windows, end to end under wine: the program starts
// powershell.exe and sc.exe from the system folder, where this test puts stand-ins built with
// the same toolchain (msiexec.exe too, which PowerShell's Start-Process reaches by its full
// path). The stand-ins record their arguments and answer from a script; Apple's download comes
// from a local server whose host names live under "localhost" (libcurl sends them to
// 127.0.0.1), and "the daemon" is a socket that starts listening when a stand-in says so.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "platform/process.h"
#include "setup/setup.h"
#include "setup/windows_driver.h"
#include "support/local_http_server.h"

namespace kelvane::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

fs::path binDir() {
  auto self = platform::ownExecutable();
  return self ? self->parent_path() : fs::path();
}

// GetSystemDirectoryW returns the number of characters written, and that count sizes the string. A
// failure returns 0 and so gives an empty path.
fs::path system32() {
  wchar_t dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  return fs::path(std::wstring(dir, n));
}

const fs::path kPowerShellAt = L"WindowsPowerShell\\v1.0\\powershell.exe";

// Puts the stand-ins where the program looks, for the whole run; the prefix's own files come
// back afterwards. wine runs its own builtin programs for system files unless told to load the
// file on disk ("native"), which its DllOverrides key says per program.
class SystemTools : public ::testing::Environment {
 public:
  void SetUp() override {
    HKEY key;
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, kOverrides, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) ==
        ERROR_SUCCESS) {
      for (const wchar_t* name : {L"powershell.exe", L"sc.exe", L"msiexec.exe"})
        ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(L"native"), sizeof(L"native"));
      ::RegCloseKey(key);
    }
    for (const auto& [fake, place] : tools()) {
      fs::path target = system32() / place;
      fs::path saved = fs::path(target).concat(L".kelvane-saved");
      fs::create_directories(target.parent_path());
      if (fs::exists(target) && !fs::exists(saved)) fs::rename(target, saved);
      fs::copy_file(binDir() / fake, target, fs::copy_options::overwrite_existing);
    }
  }
  void TearDown() override {
    HKEY key;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, kOverrides, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
      for (const wchar_t* name : {L"powershell.exe", L"sc.exe", L"msiexec.exe"}) ::RegDeleteValueW(key, name);
      ::RegCloseKey(key);
    }
    for (const auto& [fake, place] : tools()) {
      fs::path target = system32() / place;
      fs::path saved = fs::path(target).concat(L".kelvane-saved");
      std::error_code ec;
      // The error_code overloads keep TearDown from throwing when a file is already gone.
      fs::remove(target, ec);
      // A program that had no original file on disk is simply removed.
      if (fs::exists(saved)) fs::rename(saved, target, ec);
    }
  }

 private:
  static constexpr const wchar_t* kOverrides = L"Software\\Wine\\DllOverrides";
  static std::vector<std::pair<fs::path, fs::path>> tools() {
    return {
        {L"fake_powershell.exe", kPowerShellAt}, {L"fake_sc.exe", L"sc.exe"}, {L"fake_msiexec.exe", L"msiexec.exe"}};
  }
};
// Registered during static initialization, so gtest runs SetUp before the first test and TearDown
// after the last. gtest takes ownership of the object.
const auto* const kTools = ::testing::AddGlobalTestEnvironment(new SystemTools);

// Apple's daemon: a port that refuses connections until listen() (or a stand-in's signal
// file) opens it.
class Daemon {
 public:
  // The socket is bound to a system-chosen loopback port but is not listening, so connections are
  // refused until listen(). The port is published through USBMUXD_SOCKET_ADDRESS, which the code
  // under test reads to find the daemon.
  Daemon() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    s_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    ::bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Each new Daemon overwrites this variable, and its destructor unsets it.
    platform::setEnv("USBMUXD_SOCKET_ADDRESS", "127.0.0.1:" + std::to_string(port_));
  }
  ~Daemon() {
    // Setting stop_ before the join ends the watcher's polling. Destruction therefore never waits
    // for a signal file that never appears.
    stop_ = true;
    if (watcher_.joinable()) watcher_.join();
    ::closesocket(s_);
    platform::unsetEnv("USBMUXD_SOCKET_ADDRESS");
  }
  void listen() { ::listen(s_, 8); }
  // Starts listening once `signal` exists.
  void listenWhen(const fs::path& signal) {
    // Polls every 50 ms. A second call while the first thread is still joinable would assign to a
    // joinable std::thread, which calls std::terminate.
    watcher_ = std::thread([this, signal] {
      while (!stop_ && !fs::exists(signal)) std::this_thread::sleep_for(50ms);
      if (!stop_) listen();
    });
  }

 private:
  SOCKET s_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

class AppleOnWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(root);
    fs::create_directories(data / L"tools");
    platform::setEnv("KELVANE_FAKE_LOG", platform::utf8(root / "calls.log"));
    platform::setEnv("KELVANE_FAKE_SCRIPT", platform::utf8(root / "script.json"));
    platform::unsetEnv("HTTPS_PROXY");
    platform::unsetEnv("https_proxy");
    std::ifstream in(binDir() / L"fake_installer.exe", std::ios::binary);
    installer.assign(std::istreambuf_iterator<char>(in), {});
    http.server.Get("/itunes/download/win64", [this](const httplib::Request&, httplib::Response& res) {
      // The download URL redirects to finalHost, which a test may change to check where a download
      // is allowed to end.
      res.set_redirect("http://" + finalHost + ":" + std::to_string(http.port()) + "/iTunes64Setup.exe");
    });
    http.server.Get("/iTunes64Setup.exe", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(installer, "application/octet-stream");
    });
    http.start();
    opts.installerURL = "http://apple.localhost:" + std::to_string(http.port()) + "/itunes/download/win64";
    opts.domain = "apple.localhost";
    // Short beside the product's, yet room for the stand-ins under wine on a busy machine: the
    // cases where the service never comes up wait this long.
    opts.startWait = 15s;
    opts.startEvery = 100ms;
    opts.serviceWait = 15s;
    opts.serviceEvery = 100ms;
  }
  void TearDown() override {
    http.stop();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void script(const json& rules) { std::ofstream(root / "script.json", std::ios::binary) << rules.dump(); }
  std::vector<json> calls(const std::string& role) {
    std::vector<json> out;
    std::ifstream in(root / "calls.log", std::ios::binary);
    // Each line of calls.log is one JSON record. Records are kept in call order and filtered by
    // their role field.
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line, nullptr, false);
      if (j.value("role", "") == role) out.push_back(j);
    }
    return out;
  }
  // The command text of each PowerShell run (after the fixed options, which are checked too).
  std::vector<std::string> commands() {
    std::vector<std::string> out;
    for (const auto& c : calls("powershell")) {
      auto args = c["args"].get<std::vector<std::string>>();
      // Each run must have exactly six arguments: five fixed options and then the command text. A
      // run with any other count fails the check and is skipped.
      EXPECT_EQ(args.size(), 6u);
      if (args.size() != 6) continue;
      EXPECT_EQ(std::vector<std::string>(args.begin(), args.end() - 1),
                (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command"}));
      out.push_back(args.back());
    }
    return out;
  }
  std::string sys(const fs::path& p) { return platform::utf8(system32() / p); }
  // The data folder as PowerShell reads it inside single quotes.
  std::string quotedData() { return psQuote(platform::utf8(data)); }

  // Rules for a driver installation that goes through every step; `extra` comes first.
  json installRules(json extra, const std::string& signature = "Valid|CN=Apple Inc., O=Apple Inc., L=Cupertino, C=US") {
    // Tests count on an earlier rule taking precedence. TheDriverInstallersExitCodes puts an
    // msiexec exit of 1603 here, ahead of the default 3010, and expects the 1603 error.
    json rules = std::move(extra);
    // The answer has the "Status|Subject" form that the signature command builds.
    rules.push_back({{"role", "powershell"}, {"match", "Get-AuthenticodeSignature"}, {"out", signature + "\r\n"}});
    // Extraction leaves two differently cased copies of the device-support package and one other
    // package. The install is expected to use the lower-case copy under b\x.
    rules.push_back({{"role", "installer"},
                     {"match", "/extract"},
                     {"files",
                      {"a\\AppleMobileDeviceSupport64.msi", "b\\x\\applemobiledevicesupport64.MSI",
                       "b\\AppleApplicationSupport64.msi"}}});
    rules.push_back({{"role", "installer"}, {"match", ""}, {"exit", 0}});
    rules.push_back({{"role", "powershell"}, {"match", "Start-Process"}, {"exec", true}});
    // By default msiexec exits with 3010, which TheDriverInstallersExitCodes shows counts as
    // success.
    rules.push_back({{"role", "msiexec"}, {"match", ""}, {"exit", 3010}});
    // Start-Service creates the signal file that Daemon::listenWhen waits for. This is what makes
    // the service come up.
    rules.push_back({{"role", "powershell"}, {"match", "Start-Service"}, {"touch", platform::utf8(root / "started")}});
    return rules;
  }
  using Step = std::tuple<DriverStep, std::int64_t, std::int64_t>;  // step, percent, bytes
  // Runs installAppleDriver with a fresh token and no deadline. When steps is given, each progress
  // call is recorded into it.
  Status install(std::vector<Step>* steps = nullptr) {
    return installAppleDriver(
        Cancel(), data,
        [&](DriverStep step, std::int64_t pct, std::int64_t bytes) {
          if (steps) steps->emplace_back(step, pct, bytes);
        },
        opts);
  }

  // The process id keeps separate test processes from sharing one root.
  fs::path root = fs::temp_directory_path() / (L"kelvane-setup-" + std::to_wstring(::GetCurrentProcessId()));
  // A user name with an apostrophe, as in O'Brien, and Cyrillic letters.
  fs::path data = root / L"O'Brien Данные";
  fs::path work = data / L"apple";
  std::string installer;
  std::string finalHost = "secure-appldnld.apple.localhost";
  LocalHttpServer http;
  DriverOptions opts;
  // A fresh Daemon is built for each test, so its port refuses connections until listen or
  // listenWhen opens it.
  Daemon daemon;
};

TEST_F(AppleOnWindows, ServiceStates) {
  const json scKnows = {{"role", "sc"},
                        {"match", "query"},
                        {"out",
                         "\r\nSERVICE_NAME: Apple Mobile Device Service\r\n        TYPE               : 10  "
                         "WIN32_OWN_PROCESS\r\n        STATE              : 1  STOPPED\r\n"}};
  const json scDoesNot = {{"role", "sc"},
                          {"match", "query"},
                          {"out",
                           "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n\r\nThe specified service does "
                           "not exist as an installed service.\r\n"},
                          {"exit", 1060}};
  script(json::array({scKnows}));
  // sc's query output names the service with STATE STOPPED, so the state is stopped.
  EXPECT_EQ(appleServiceState(opts), AppleState::stopped);
  script(json::array({scDoesNot}));
  EXPECT_EQ(appleServiceState(opts), AppleState::missing);
  // Exit status 0 but no service named: still missing.
  script(json::array({{{"role", "sc"}, {"match", "query"}, {"out", "nothing here"}}}));
  EXPECT_EQ(appleServiceState(opts), AppleState::missing);
  auto sc = calls("sc");
  ASSERT_EQ(sc.size(), 3u);
  // The first query names the service exactly, with "query" as its own argument.
  EXPECT_EQ(sc[0]["args"], json({"query", "Apple Mobile Device Service"}));

  daemon.listen();
  EXPECT_EQ(appleServiceState(opts), AppleState::running);
  // Once the daemon accepts connections, the state is running and no fourth sc run happens. The
  // daemon is therefore checked before sc.
  EXPECT_EQ(calls("sc").size(), 3u);  // the daemon answered: sc.exe was not asked
}

TEST_F(AppleOnWindows, StartingTheServiceElevated) {
  // The elevated start launches PowerShell by its full system path with RunAs, Hidden and Wait. It
  // sets the service to start automatically, then starts it.
  const std::string expected =
      "Start-Process -FilePath " + psQuote(sys(kPowerShellAt)) +
      " -ArgumentList @('-NoProfile','-Command',\"Set-Service -Name 'Apple Mobile Device Service' -StartupType "
      "Automatic; Start-Service -Name 'Apple Mobile Device Service'\") -Verb RunAs -WindowStyle Hidden -Wait";

  // The service answers a moment after the elevated PowerShell ended.
  script(json::array({{{"role", "powershell"},
                       {"match", "Start-Process"},
                       {"sleepMs", 300},
                       {"touch", platform::utf8(root / "started")}}}));
  daemon.listenWhen(root / "started");
  auto st = startAppleService(Cancel(), opts);
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_EQ(commands(), std::vector<std::string>{expected});
}

// No rule creates the signal file, so the daemon never listens and the call fails only after
// opts.startWait, 15 s.
TEST_F(AppleOnWindows, AServiceThatNeverAnswers) {
  script(json::array({{{"role", "powershell"}, {"match", "Start-Process"}}}));
  auto st = startAppleService(Cancel(), opts);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "служба Apple не запустилась — перезагрузите компьютер");
}

TEST_F(AppleOnWindows, AStartThatPowerShellRefuses) {
  script(json::array(
      {{{"role", "powershell"},
        {"match", "Start-Process"},
        {"out",
         "Start-Process : This command cannot be run due to the error: The operation was canceled by the user.\r\n"},
        {"exit", 1}}}));
  auto st = startAppleService(Cancel(), opts);
  ASSERT_FALSE(st);
  // On a non-zero exit, PowerShell's output follows the message with its trailing line break
  // removed.
  EXPECT_EQ(st.error().text(),
            "не удалось запустить службу Apple: Start-Process : This command cannot be run due to the error: The "
            "operation was canceled by the user.");
}

TEST_F(AppleOnWindows, InstallingTheDriverThroughEveryStep) {
  // A folder left in work from an earlier attempt must not disturb the install. The whole work
  // folder is gone at the end.
  fs::create_directories(work / L"left-over");
  script(installRules(json::array()));
  daemon.listenWhen(root / "started");
  std::vector<Step> steps;
  auto st = install(&steps);
  ASSERT_TRUE(st) << st.error().text();

  const auto size = static_cast<std::int64_t>(installer.size());
  ASSERT_GE(steps.size(), 6u);
  // The first report is download at 0 percent and 0 bytes. The last five reports carry -1 as the
  // percent after the download and the installer's size as the byte count.
  EXPECT_EQ(steps.front(), Step(DriverStep::download, 0, 0));
  EXPECT_EQ(std::vector<Step>(steps.end() - 5, steps.end()), (std::vector<Step>{{DriverStep::download, 100, size},
                                                                                {DriverStep::verify, -1, size},
                                                                                {DriverStep::extract, -1, size},
                                                                                {DriverStep::install, -1, size},
                                                                                {DriverStep::service, -1, size}}));

  const std::string exe = platform::utf8(work / L"iTunes64Setup.exe");
  const std::string package = platform::utf8(work / L"b" / L"x" / L"applemobiledevicesupport64.MSI");
  auto cmds = commands();
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[0], "$s = Get-AuthenticodeSignature -LiteralPath " + psQuote(exe) +
                         "; Write-Output ($s.Status.ToString() + '|' + $s.SignerCertificate.Subject)");
  // The data path's apostrophe appears doubled inside the single-quoted literal.
  EXPECT_NE(cmds[0].find("O''Brien"), std::string::npos);
  // The package path is wrapped in double quotes inside the single-quoted argument. The recorded
  // msiexec arguments show the path arriving without those quotes.
  EXPECT_EQ(cmds[1], "$p = Start-Process -FilePath " + psQuote(sys(L"msiexec.exe")) + " -ArgumentList @('/i', " +
                         psQuote("\"" + package + "\"") +
                         ", '/qn', '/norestart') -Verb RunAs -Wait -PassThru; "
                         "Write-Output $p.ExitCode");
  EXPECT_EQ(cmds[2], "Start-Service -Name 'Apple Mobile Device Service' -ErrorAction SilentlyContinue");

  auto extract = calls("installer");
  ASSERT_EQ(extract.size(), 1u);
  EXPECT_EQ(extract[0]["args"], json({"/extract"}));
  // The installer is run with work as its working folder.
  EXPECT_EQ(extract[0]["cwd"], platform::utf8(work));
  auto msi = calls("msiexec");
  ASSERT_EQ(msi.size(), 1u);
  EXPECT_EQ(msi[0]["args"], json({"/i", package, "/qn", "/norestart"}));
  EXPECT_FALSE(fs::exists(work));  // cleared once the service answered
}

// Exit codes 0, 3010 and 1641 count as success, and 1603 becomes the error text.
TEST_F(AppleOnWindows, TheDriverInstallersExitCodes) {
  struct Case {
    int code;
    std::string error;
  };
  const Case cases[] = {{0, ""}, {3010, ""}, {1641, ""}, {1603, "установщик драйвера завершился с кодом 1603"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    script(installRules(json::array({{{"role", "msiexec"}, {"match", ""}, {"exit", c.code}}})));
    // A new Daemon per case publishes its own port and starts unlistening, so each case's service
    // comes up only through its own signal file.
    Daemon up;
    up.listenWhen(root / "started");
    // Deleting the signal left by the previous case keeps this case's watcher from opening the
    // port early.
    fs::remove(root / "started");
    auto st = install();
    EXPECT_EQ(st ? std::string() : st.error().text(), c.error);
  }
}

TEST_F(AppleOnWindows, ASignatureThatIsNotApplesDeletesTheInstaller) {
  // Each signature is rejected: one that is not Valid, one that is Valid but from the wrong
  // subject, and one with a failed hash. The downloaded installer is then deleted, and neither the
  // extraction nor msiexec runs.
  for (std::string signature :
       {"NotSigned|", "HashMismatch|CN=Apple Inc., O=Apple Inc.", "Valid|CN=Evil, O=Evil Inc."}) {
    SCOPED_TRACE(signature);
    script(installRules(json::array(), signature));
    auto st = install();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "подпись установщика не принадлежит Apple (" + signature + ")");
    EXPECT_FALSE(fs::exists(work / L"iTunes64Setup.exe"));
  }
  EXPECT_TRUE(calls("installer").empty());
  EXPECT_TRUE(calls("msiexec").empty());
}

TEST_F(AppleOnWindows, WithoutAPackageTheInstallerRunsItself) {
  // The extra rule comes first and lists no files, so extraction finds no package and the
  // installer itself is started elevated.
  json rules = installRules(json::array({{{"role", "installer"}, {"match", "/extract"}}}));
  script(rules);
  daemon.listenWhen(root / "started");
  auto st = install();
  ASSERT_TRUE(st) << st.error().text();
  auto cmds = commands();
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[1], "$p = Start-Process -FilePath " + psQuote(platform::utf8(work / L"iTunes64Setup.exe")) +
                         " -Verb RunAs -Wait -PassThru; Write-Output $p.ExitCode");
  auto runs = calls("installer");
  ASSERT_EQ(runs.size(), 2u);
  // The second installer run, the elevated one, gets no arguments.
  EXPECT_EQ(runs[1]["args"], json::array());
  EXPECT_TRUE(calls("msiexec").empty());

  // The user refuses the installer's elevation: PowerShell's complaint is passed on.
  rules.insert(rules.begin(), json{{"role", "powershell"},
                                   {"match", "iTunes64Setup.exe' -Verb"},
                                   {"out", "Start-Process : The operation was canceled by the user."},
                                   {"exit", 1}});
  script(rules);
  st = install();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "установщик Apple: Start-Process : The operation was canceled by the user.");
}

// A cancelled elevation is recognized in English output and in Russian output in code page 866,
// and both give the same message. Any other failure passes through after "msiexec: ".
TEST_F(AppleOnWindows, ARefusedElevationInEitherLanguage) {
  struct Case {
    std::string out;
    int codePage;
    std::string error;
  };
  const Case cases[] = {
      {"Start-Process : This command cannot be run due to the error: The operation was canceled by the user.", 0,
       "установка отменена: нужно разрешить запуск от имени администратора"},
      // A Russian Windows writes to a pipe in the console's OEM code page.
      {"Start-Process : Невозможно выполнить эту команду из-за ошибки: Операция отменена пользователем.", 866,
       "установка отменена: нужно разрешить запуск от имени администратора"},
      {"Start-Process : something else broke", 0, "msiexec: Start-Process : something else broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    json refuse = {{"role", "powershell"}, {"match", "msiexec"}, {"out", c.out}, {"exit", 1}};
    if (c.codePage) refuse["codePage"] = c.codePage;
    script(installRules(json::array({refuse})));
    auto st = install();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
  }
}

TEST_F(AppleOnWindows, AServiceThatDoesNotComeUpAfterTheInstall) {
  script(installRules(json::array()));
  auto st = install();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "драйвер установлен, но служба Apple не запустилась — перезагрузите компьютер");
  EXPECT_TRUE(fs::exists(work));  // kept for a look; the next attempt clears it
}

// evilapple.localhost ends with the text "apple.localhost" but is not a name under that domain, so
// the download fails. No PowerShell runs, and work is left empty.
TEST_F(AppleOnWindows, TheDownloadMustEndOnApplesDomain) {
  script(installRules(json::array()));
  finalHost = "evilapple.localhost";
  auto st = install();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "загрузка ушла на неожиданный адрес evilapple.localhost");
  EXPECT_TRUE(fs::is_empty(work));
  EXPECT_TRUE(calls("powershell").empty());
}

TEST_F(AppleOnWindows, TheTimeLimitEndsTheRunningStep) {
  // A signature check that hangs: the job's limit ends PowerShell and the step fails.
  script(installRules(
      json::array({{{"role", "powershell"}, {"match", "Get-AuthenticodeSignature"}, {"sleepMs", 60000}}})));
  auto started = std::chrono::steady_clock::now();
  auto st = installAppleDriver(
      Cancel().withTimeout(2s), data, [](DriverStep, std::int64_t, std::int64_t) {}, opts);
  ASSERT_FALSE(st);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_TRUE(st.error().text().starts_with("не удалось проверить подпись: ")) << st.error().text();
}

// A shared rule under which sc reports the service as not installed.
const json kNoService = {{"role", "sc"},
                         {"match", "query"},
                         {"out", "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n"},
                         {"exit", 1060}};

TEST_F(AppleOnWindows, AStatePollStormRunsScOncePerCachePeriod) {
  script(json::array({kNoService}));
  App app(Folders{data, data / L"out", data / L"library"});
  ipatool::Ipatool tool(data);
  kelvane::setup::Setup setup(app, tool, windowsAppleOps(opts));
  // Forty state requests lead to a single sc run, so the state is served from a cache between
  // queries.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(setup.appleState(), AppleState::missing);
  EXPECT_EQ(calls("sc").size(), 1u);
}

TEST_F(AppleOnWindows, TheSetupJobInstallsTheMissingDriver) {
  json rules = installRules(json::array({kNoService}));
  script(rules);
  daemon.listenWhen(root / "started");
  App app(Folders{data, data / L"out", data / L"library"});
  ipatool::Ipatool tool(data);
  // An ipatool.exe beginning with "MZ" makes tool.ready() true, which leaves only the Apple driver
  // for runSetup to install.
  std::ofstream(data / L"tools" / L"ipatool.exe", std::ios::binary) << "MZ";  // ipatool is in place
  ASSERT_TRUE(tool.ready());
  kelvane::setup::Setup setup(app, tool, windowsAppleOps(opts));
  EXPECT_EQ(setup.appleState(), AppleState::missing);
  setup.runSetup();
  setup.waitForTasks();
  {
    // app.jobs is read under app.mu.
    std::lock_guard lock(app.mu);
    ASSERT_EQ(app.jobs.size(), 1u);
    const Job& j = *app.jobs.front();
    EXPECT_EQ(j.Error, "");
    EXPECT_EQ(j.Stage, JobStage::done);
    EXPECT_EQ(j.Pct, 100);
    // The finished job reports the installer's full size as its byte count.
    EXPECT_EQ(j.Bytes, static_cast<std::int64_t>(installer.size()));
  }
  EXPECT_EQ(calls("msiexec").size(), 1u);
  // The job cleared the cache: the next state document sees the running service at once.
  EXPECT_EQ(setup.appleState(), AppleState::running);
}

}  // namespace
}  // namespace kelvane::setup
