// A stand-in for the ipatool command-line tool, for tests. It accepts the real tool's command
// lines and global options, keeps its state in <home>/.ipatool (under $XDG_STATE_HOME/ipatool
// when that is set, as newer builds do; on Windows the home is HOMEDRIVE+HOMEPATH alone, as
// Go's keyring and cookie paths find it), and prints one JSON object per line on standard
// output like the real tool's "--format json" logger: {"level":..., fields..., "time":...}.
// A failure is an error line with "success":false and exit status 1; an unreadable cookie
// file is a panic on standard error with exit status 2; a command the release does not have
// is cobra's plain line on standard error with exit status 1.
//
// What differs between the releases it plays ("version"), read from each release's source:
//   2.1.4, 2.3.1  no list-purchases (an unknown command); 2.3.x answers a wrong code with
//                 "something went wrong"
//   2.4.0 and on  list-purchases prints {"count","totalCount","page","apps"}
//   2.6.0 and on  purchases carry "platforms"; an app the store no longer lists ("removed")
//                 fails to download unless a version is named with --external-version-id
//                 (2.6.0 prints the short text, later builds add "app N in storefront …: ")
//   every release list-versions prints the ids as strings, oldest first (Apple's order, as
//                 the tool passes it on); get-version-metadata prints "externalVersionID",
//                 "displayVersion" and "releaseDate" (RFC 3339, zerolog's time format)
//
// Scenario knobs come from the JSON file named by FAKE_IPATOOL_SCENARIO:
//   "accounts": {"<email>": {"password": "...", "name": "...", "code": "123456"}}
//   "storefrontFailures": N   the first N store commands fail with a storefront error
//   "failBehindProxy": true   with HTTPS_PROXY set, store commands fail with "dial tcp"
//   "hang": true              store commands print a line and then never end ("hang":
//                             "<command>" only that one, e.g. "list-purchases")
//   "silentFailure": true     store commands exit 1 and print nothing
//   "errorLevelSuccess": "x"  store commands print a level-error line "x" and exit 0
//   "emptyEmail": true        a sign-in reports success without an e-mail
//   "wrongCodeError": "x"     what a sign-in with a wrong code fails with (default: the
//                             password message, as some builds say for both)
//   "apps": [...], "totalCount": N   the purchase list
//   "owned": [ids]            apps the account may download
//   "downloadSize": bytes     size of a downloaded file (default 1000): an IPA, as the real
//                             tool's, with the bundle "com.example.<id>" (a size too small
//                             for one gives bytes that are no IPA)
//   "downloadMillis": ms      how long writing it takes (ten pieces)
//   "downloadFrom": "<path>"  the downloaded file is a copy of this one (e.g. a real IPA)
//   "partsDir": true          pieces are staged in <output>.tmp.ipatool-parts/
//   "omitOutput": true        a download's line names no "output"
//   "record": "<path>"        each run appends {"args","env","cwd"} as one JSON line there
//   "version": "X.Y.Z"        the release played and what --version prints (default 2.6.0)
//   "removed": [ids]          apps the store no longer lists (see 2.6.0 above)
//   "versions": {"<id>": [..]} an app's external version ids (default "800001", "800002",
//                             "800003")
//   "versionInfo": {"<version id>": {"version": "2.1", "date": "2021-03-04T07:00:00Z",
//                             "minIOS": "14.0"}}  what get-version-metadata says of a version,
//                             and what its download carries in Info.plist (a download without
//                             a version id is of the newest); without an entry the version
//                             reads "1.0" with no minimum iOS
//   "fail": {"<command>": "x"} the command ("auth login", "download", ...) fails with error x;
//                             {"error": "x", "times": N} only its first N runs
//   "wrongPasswordAsCode": true  a wrong password is answered with a code request (2.4+)
//   "crash": "<command>"      the command is killed by a signal before printing anything
//   "output": "<path>"        a download's line names this path as its "output"
#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#ifndef _WIN32
extern char** environ;
#endif

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::uint32_t crc32(const std::string& data) {
  std::uint32_t c = 0xffffffffu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

void put16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xff), out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, std::uint32_t v) { put16(out, v & 0xffff), put16(out, v >> 16); }

// A stored ZIP of exactly `size` bytes with an app bundle's Info.plist and an executable that
// fills the rest; plain filler when `size` is too small for that.
std::string ipaBytes(const std::string& id, std::size_t size, const std::string& version = "1.0",
                     const std::string& minIOS = "") {
  const std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
      "<key>CFBundleIdentifier</key><string>com.example." +
      id +
      "</string>"
      "<key>CFBundleDisplayName</key><string>App " +
      id +
      "</string>"
      "<key>CFBundleShortVersionString</key><string>" +
      version + "</string>" +
      (minIOS.empty() ? std::string() : "<key>MinimumOSVersion</key><string>" + minIOS + "</string>") +
      "<key>CFBundleExecutable</key><string>App</string></dict></plist>";
  const std::string names[2] = {"Payload/App.app/Info.plist", "Payload/App.app/App"};
  const std::size_t fixed = 2 * 30 + 2 * 46 + 22 + 2 * (names[0].size() + names[1].size()) + plist.size();
  if (size < fixed) return std::string(size, 'P');
  const std::string bodies[2] = {plist, std::string(size - fixed, 'P')};
  std::string out, central;
  for (int i = 0; i < 2; ++i) {
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size()), crc = crc32(bodies[i]);
    const auto n = static_cast<std::uint32_t>(bodies[i].size());
    put32(out, 0x04034b50), put16(out, 20), put16(out, 0), put16(out, 0), put16(out, 0), put16(out, 0x21);
    put32(out, crc), put32(out, n), put32(out, n), put16(out, static_cast<unsigned>(names[i].size())), put16(out, 0);
    out += names[i] + bodies[i];
    put32(central, 0x02014b50), put16(central, 20), put16(central, 20), put16(central, 0), put16(central, 0);
    put16(central, 0), put16(central, 0x21), put32(central, crc), put32(central, n), put32(central, n);
    put16(central, static_cast<unsigned>(names[i].size())), put16(central, 0), put16(central, 0), put16(central, 0);
    put16(central, 0), put32(central, 0), put32(central, offset);
    central += names[i];
  }
  const auto at = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50), put16(out, 0), put16(out, 0), put16(out, 2), put16(out, 2);
  put32(out, static_cast<std::uint32_t>(central.size())), put32(out, at), put16(out, 0);
  return out;
}

// Text is UTF-8 throughout, as in the real tool; on Windows the command line, the environment
// and paths are read through the wide calls so that Cyrillic folders arrive intact.
fs::path u8(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

#ifdef _WIN32
std::string narrow(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string env(const char* name) {
  std::wstring wname(name, name + std::strlen(name));
  const wchar_t* v = _wgetenv(wname.c_str());
  return v ? narrow(v) : "";
}

std::vector<std::string> environmentEntries() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* p = block; p && *p; p += std::wcslen(p) + 1) out.push_back(narrow(p));
  FreeEnvironmentStringsW(block);
  return out;
}

std::vector<std::string> commandLine() {
  int n = 0;
  wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(narrow(w[i]));
  LocalFree(w);
  return out;
}
#else
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::vector<std::string> environmentEntries() {
  std::vector<std::string> out;
  for (char** p = environ; *p; ++p) out.push_back(*p);
  return out;
}
#endif

std::string now() {
  std::time_t t = std::time(nullptr);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return buf;
}

// zerolog's field order: level first, then the fields, then time and message.
void emit(const std::string& level, json fields, const std::string& message = "") {
  json line = json::object();
  line["level"] = level;
  for (auto& [k, v] : fields.items()) line[k] = v;
  line["time"] = now();
  if (!message.empty()) line["message"] = message;
  std::cout << line.dump() << "\n" << std::flush;
}

[[noreturn]] void failWith(const std::string& error) {
  emit("error", {{"error", error}, {"success", false}});
  std::exit(1);
}

// "2.6.0" -> 20600, for comparing releases.
int releaseNumber(const std::string& v) {
  int major = 0, minor = 0, patch = 0;
  std::sscanf(v.c_str(), "%d.%d.%d", &major, &minor, &patch);
  return major * 10000 + minor * 100 + patch;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Args {
  std::vector<std::string> words;  // command words and their flags, globals removed
  std::map<std::string, std::string> flags;
  bool json = false;
  bool nonInteractive = false;
  std::optional<std::string> passphrase;
};

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    if (s == "--format" && i + 1 < argc) {
      a.json = std::string(argv[++i]) == "json";
    } else if (s == "--non-interactive") {
      a.nonInteractive = true;
    } else if (s == "--keychain-passphrase" && i + 1 < argc) {
      a.passphrase = argv[++i];
    } else if (s.rfind("-", 0) == 0 && i + 1 < argc) {
      a.flags[s] = argv[++i];
    } else {
      a.words.push_back(s);
    }
  }
  return a;
}

std::string flag(const Args& a, const std::string& longName, const std::string& shortName = "") {
  if (auto it = a.flags.find(longName); it != a.flags.end()) return it->second;
  if (!shortName.empty())
    if (auto it = a.flags.find(shortName); it != a.flags.end()) return it->second;
  return "";
}

fs::path stateDir() {
  if (auto x = env("XDG_STATE_HOME"); !x.empty()) return u8(x) / "ipatool";
#ifdef _WIN32
  std::string home = env("HOMEDRIVE") + env("HOMEPATH");
#else
  std::string home = env("HOME");
#endif
  return u8(home) / ".ipatool";
}

// A counter kept beside the scenario, so that "the first N runs" can differ from later ones.
int nextRun(const std::string& name) {
  fs::path counter = u8(env("FAKE_IPATOOL_SCENARIO") + "." + name + ".count");
  int seen = std::atoi(readFile(counter).c_str());
  std::ofstream(counter) << seen + 1;
  return seen;
}

[[noreturn]] void killedBySignal() {
#ifdef _WIN32
  std::_Exit(3);  // what a console program killed by Ctrl+Break or a crash reports
#else
  std::signal(SIGKILL, SIG_DFL);
  ::raise(SIGKILL);
  std::_Exit(137);
#endif
}

// A keychain file is readable only with the passphrase it was written with, as with the real
// tool's encrypted file keyring.
std::string seal(const std::string& passphrase) { return std::to_string(std::hash<std::string>{}(passphrase)); }

std::optional<json> loadAccount(const fs::path& dir, const std::string& passphrase) {
  if (!fs::exists(dir / "account")) return std::nullopt;
  json stored = json::parse(readFile(dir / "account"), nullptr, false);
  if (stored.is_discarded() || stored.value("seal", "") != seal(passphrase))
    failWith("failed to get account: aes.KeyUnwrap(): integrity check failed.");
  return stored;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  std::vector<std::string> args = commandLine();
  std::vector<char*> argPointers;
  for (auto& arg : args) argPointers.push_back(arg.data());
  argPointers.push_back(nullptr);
  argc = static_cast<int>(args.size());
  argv = argPointers.data();
#endif
  json scenario = json::object();
  if (auto path = env("FAKE_IPATOOL_SCENARIO"); !path.empty()) {
    scenario = json::parse(readFile(u8(path)), nullptr, false);
    if (scenario.is_discarded()) scenario = json::object();
  }

  const std::string release = scenario.value("version", std::string("2.6.0"));
  const int releaseNo = releaseNumber(release);
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::cout << "ipatool version " << release << "\n";
    return 0;
  }

  Args a = parse(argc, argv);
  if (auto rec = scenario.value("record", std::string()); !rec.empty()) {
    auto cwd = fs::current_path().u8string();
    json r{{"args", std::vector<std::string>(argv + 1, argv + argc)}, {"cwd", std::string(cwd.begin(), cwd.end())}};
    json e = json::object();
    for (const auto& kv : environmentEntries()) {
      auto eq = kv.find('=');
      if (eq != std::string::npos) e[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    r["env"] = e;
    std::ofstream(u8(rec), std::ios::app) << r.dump() << "\n";
  }

  // Start-up: the configuration folder, then the cookie jar, as the real tool does.
  fs::path dir = stateDir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (fs::exists(dir / "cookies")) {
    std::string cookies = readFile(dir / "cookies");
    if (!cookies.empty() && !json::accept(cookies)) {
      std::cerr << "panic: cannot load cookies: invalid character 'x' looking for beginning of value\n\n"
                << "goroutine 1 [running]:\nmain.main()\n\t/ipatool/main.go:12 +0x1d\n";
      return 2;
    }
  }
  if (!a.json || !a.nonInteractive) failWith("the fake only runs non-interactively with JSON output");
  if (!a.passphrase || a.passphrase->empty())
    failWith(
        "keychain passphrase is required when not running in interactive mode; use the \"--keychain-passphrase\" flag");

  std::string cmd = a.words.empty() ? "" : a.words[0];
  if (cmd == "auth" && a.words.size() > 1) cmd += " " + a.words[1];
  bool store = cmd == "auth login" || cmd == "auth info" || (cmd == "list-purchases" && releaseNo >= 20400) ||
               cmd == "download" || cmd == "list-versions" || cmd == "get-version-metadata";
  if (!store) {
    // cobra refuses before the logger exists: a plain line, no JSON.
    std::cerr << "Error: unknown command \"" << (a.words.empty() ? std::string() : a.words[0])
              << "\" for \"ipatool\"\nRun 'ipatool --help' for usage.\n";
    return 1;
  }
  if (scenario.value("crash", std::string()) == cmd) killedBySignal();
  if (auto fails = scenario.value("fail", json::object()); fails.contains(cmd)) {
    const json& f = fails[cmd];
    if (f.is_string()) failWith(f.get<std::string>());
    if (f.is_object() && nextRun("fail-" + cmd) < f.value("times", 1)) failWith(f.value("error", std::string()));
  }

  const json hang = scenario.value("hang", json(false));
  if (hang == true || (hang.is_string() && hang.get<std::string>() == cmd)) {
    emit("info", json::object(), "working");
#ifndef _WIN32
    // Hangs for as long as the program that started it runs, and not beyond: a test whose
    // program ended leaves no fake behind.
    for (const pid_t parent = ::getppid(); ::getppid() == parent;) std::this_thread::sleep_for(std::chrono::seconds(1));
    return 1;
#else
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
#endif
  }
  if (scenario.value("silentFailure", false)) return 1;
  if (auto m = scenario.value("errorLevelSuccess", std::string()); !m.empty()) {
    emit("error", json::object(), m);
    return 0;
  }
  if (scenario.value("failBehindProxy", false) && !env("HTTPS_PROXY").empty())
    failWith(
        "failed to get bag: failed to send http request: Get \"https://init.itunes.apple.com/bag.xml\": "
        "proxyconnect tcp: dial tcp " +
        env("HTTPS_PROXY").substr(7) + ": connect: connection refused");
  if (int failures = scenario.value("storefrontFailures", 0); failures > 0) {
    if (nextRun("storefront") < failures) failWith("failed to get storefront header: header not found");
  }

  const std::string& pass = *a.passphrase;
  if (cmd == "auth login") {
    std::string email = flag(a, "--email", "-e"), password = flag(a, "--password", "-p"), code = flag(a, "--auth-code");
    json accounts = scenario.value("accounts", json::object());
    if (!accounts.contains(email) || accounts[email].value("password", "") != password) {
      if (scenario.value("wrongPasswordAsCode", false) && code.empty()) {
        emit("info", json::object(),
             "2FA code is required; run the command again and supply a code using the `--auth-code` flag");
        return 0;
      }
      failWith("Your Apple ID or password was entered incorrectly.");
    }
    json acct = accounts[email];
    if (auto want = acct.value("code", std::string()); !want.empty()) {
      if (code.empty()) {
        emit("info", json::object(),
             "2FA code is required; run the command again and supply a code using the `--auth-code` flag");
        return 0;
      }
      if (code != want)
        failWith(
            scenario.value("wrongCodeError", releaseNo / 100 == 203
                                                 ? std::string("something went wrong")
                                                 : std::string("Your Apple ID or password was entered incorrectly.")));
    }
    std::string shownEmail = scenario.value("emptyEmail", false) ? "" : email;
    std::ofstream(dir / "account") << json{
        {"seal", seal(pass)},
        {"email", shownEmail},
        {"name", acct.value("name", "")}}.dump();
    std::ofstream(dir / "cookies") << "[]";
    emit("info", {{"name", acct.value("name", "")}, {"email", shownEmail}, {"success", true}});
    return 0;
  }

  auto account = loadAccount(dir, pass);
  if (!account) failWith("failed to get account: The specified item could not be found in the keyring");
  if (cmd == "auth info") {
    emit("info", {{"name", account->value("name", "")}, {"email", account->value("email", "")}, {"success", true}});
    return 0;
  }
  if (cmd == "list-purchases") {
    json apps = scenario.value("apps", json::array());
    int page = std::max(1, std::atoi(flag(a, "-p", "--page").c_str()));
    int limit = std::max(1, std::atoi(flag(a, "-l", "--limit").c_str()));
    json slice = json::array();
    for (std::size_t i = static_cast<std::size_t>((page - 1) * limit);
         i < apps.size() && slice.size() < static_cast<std::size_t>(limit); ++i)
      slice.push_back(apps[i]);
    if (releaseNo < 20600)
      for (auto& app : slice) app.erase("platforms");
    emit("info", {{"count", slice.size()},
                  {"totalCount", scenario.value("totalCount", apps.size())},
                  {"page", page},
                  {"apps", slice}});
    return 0;
  }
  std::string id = flag(a, "--app-id", "-i");
  json owned = scenario.value("owned", json::array());
  bool isOwned = false;
  for (const auto& o : owned) isOwned = isOwned || std::to_string(o.get<long long>()) == id;
  if (!isOwned) failWith("license is required");
  json versions = scenario.value("versions", json::object()).value(id, json::array({"800001", "800002", "800003"}));
  if (cmd == "list-versions") {
    emit("info", {{"externalVersionIdentifiers", versions}, {"bundleID", "com.example." + id}, {"success", true}});
    return 0;
  }
  std::string pinned = flag(a, "--external-version-id");
  const json info = scenario.value("versionInfo", json::object());
  if (cmd == "get-version-metadata") {
    bool known = false;
    for (const auto& v : versions) known = known || v == pinned;
    if (!known) failWith("failed to get version metadata: received error: This item is currently unavailable.");
    json meta = info.value(pinned, json::object());
    emit("info", {{"externalVersionID", pinned},
                  {"displayVersion", meta.value("version", std::string("1.0"))},
                  {"releaseDate", meta.value("date", std::string("2020-01-01T08:00:00Z"))},
                  {"success", true}});
    return 0;
  }
  if (!pinned.empty()) {
    bool known = false;
    for (const auto& v : versions) known = known || v == pinned;
    if (!known) failWith("failed to send download request: received error: This item is currently unavailable.");
  }
  bool removed = false;
  for (const auto& r : scenario.value("removed", json::array()))
    removed = removed || std::to_string(r.get<long long>()) == id;
  if (removed && pinned.empty() && releaseNo >= 20600) {
    std::string lookup = releaseNo > 20600 ? "app " + id + " in storefront US (catalogs: iphone): " : "";
    failWith("failed to resolve latest iOS version for redownload: " + lookup +
             "platform version lookup returned no app");
  }
  // download: the real tool writes <output>.tmp and moves it into place when complete.
  std::string out = flag(a, "--output", "-o");
  if (out.empty()) out = id + ".ipa";
  // Written in ten pieces over "downloadMillis"; with "partsDir" the pieces are staged in
  // <output>.tmp.ipatool-parts/ first, as newer builds do for large files.
  std::string from = scenario.value("downloadFrom", std::string());
  // The version downloaded: the one named, else the newest (the last of Apple's list).
  const std::string chosen = !pinned.empty() ? pinned : versions.empty() ? "" : versions.back().get<std::string>();
  const json meta = info.value(chosen, json::object());
  std::string body = from.empty()
                         ? ipaBytes(id, scenario.value("downloadSize", std::size_t{1000}),
                                    meta.value("version", std::string("1.0")), meta.value("minIOS", std::string()))
                         : readFile(u8(from));
  std::size_t size = body.size();
  int millis = scenario.value("downloadMillis", 0);
  bool parts = scenario.value("partsDir", false);
  fs::path partsDir = u8(out + ".tmp.ipatool-parts");
  if (parts) fs::create_directories(partsDir);
  {
    std::ofstream tmp(u8(out + ".tmp"), std::ios::binary);
    for (int piece = 0; piece < 10; ++piece) {
      std::size_t n = size / 10 + (piece == 9 ? size % 10 : 0);
      std::string chunk = body.substr(static_cast<std::size_t>(piece) * (size / 10), n);
      if (parts) {
        std::ofstream(partsDir / ("part-" + std::to_string(piece)), std::ios::binary) << chunk;
      } else {
        tmp << chunk << std::flush;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(millis / 10));
    }
    if (parts) {
      for (int piece = 0; piece < 10; ++piece) tmp << readFile(partsDir / ("part-" + std::to_string(piece)));
      fs::remove_all(partsDir, ec);
    }
  }
  fs::rename(u8(out + ".tmp"), u8(out), ec);
  if (ec) failWith("failed to download file: " + ec.message());
  json fields = {{"purchased", false}, {"success", true}};
  if (auto claimed = scenario.value("output", std::string()); !claimed.empty()) {
    fields["output"] = claimed;
  } else if (!scenario.value("omitOutput", false)) {
    auto written = fs::absolute(u8(out)).u8string();
    fields["output"] = std::string(written.begin(), written.end());
  }
  emit("info", fields);
  return 0;
}
