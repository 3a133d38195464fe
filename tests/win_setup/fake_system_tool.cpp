// A stand-in for powershell.exe, sc.exe, msiexec.exe and Apple's iTunes installer, built once
// per role (KELVANE_FAKE_ROLE). Each run appends its arguments and working folder to the log
// named by KELVANE_FAKE_LOG (one JSON line) and answers as the first rule of the script named
// by KELVANE_FAKE_SCRIPT whose "role" is its own and whose "match" occurs in one of its
// arguments:
//   "out"       text written to standard output (UTF-8, or in "codePage" when given)
//   "exit"      exit code
//   "sleepMs"   a pause before answering
//   "touch"     a file created before answering (the test's signal that a step ran)
//   "files"     files created under the working folder (an installer's "/extract")
//   "exec"      for PowerShell's Start-Process: really start the program named after
//               -FilePath with the -ArgumentList entries joined by spaces, as Start-Process
//               does, wait for it and write its exit code
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

std::string narrow(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::wstring widen(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string env(const wchar_t* name) {
  wchar_t buf[4096];
  DWORD n = GetEnvironmentVariableW(name, buf, 4096);
  return n == 0 || n >= 4096 ? std::string() : narrow(std::wstring(buf, n));
}

// The PowerShell single-quoted literal that starts at `at` (a quote), undoubled; `at` moves
// past it.
std::string psLiteral(const std::string& s, std::size_t& at) {
  std::string out;
  for (++at; at < s.size(); ++at) {
    if (s[at] == '\'') {
      if (at + 1 < s.size() && s[at + 1] == '\'') {
        out += '\'';
        ++at;
        continue;
      }
      ++at;
      break;
    }
    out += s[at];
  }
  return out;
}

int startAndWait(const std::string& command) {
  std::size_t at = command.find("-FilePath '");
  if (at == std::string::npos) return 9;
  at += 10;
  std::string program = psLiteral(command, at);
  std::string args;
  if (std::size_t list = command.find("-ArgumentList @(", at); list != std::string::npos) {
    std::size_t end = command.find(')', list);
    for (std::size_t q = command.find('\'', list); q != std::string::npos && q < end; q = command.find('\'', q)) {
      if (!args.empty()) args += ' ';
      args += psLiteral(command, q);
    }
  }
  std::wstring line = L"\"" + widen(program) + L"\"" + (args.empty() ? L"" : L" " + widen(args));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(widen(program).c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    std::printf("Start-Process : cannot start %s\n", program.c_str());
    return 1;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  std::printf("%lu\r\n", static_cast<unsigned long>(code));
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::string role = KELVANE_FAKE_ROLE;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
  wchar_t cwd[MAX_PATH];
  DWORD n = GetCurrentDirectoryW(MAX_PATH, cwd);
  std::string folder = narrow(std::wstring(cwd, n));

  if (std::string log = env(L"KELVANE_FAKE_LOG"); !log.empty()) {
    std::ofstream out(std::filesystem::path(widen(log)), std::ios::app | std::ios::binary);
    out << nlohmann::json{{"role", role}, {"args", args}, {"cwd", folder}}.dump() << "\n";
  }

  nlohmann::json rules;
  if (std::string script = env(L"KELVANE_FAKE_SCRIPT"); !script.empty()) {
    std::ifstream in(std::filesystem::path(widen(script)), std::ios::binary);
    rules = nlohmann::json::parse(in, nullptr, false);
  }
  if (!rules.is_array()) return 0;
  for (const auto& rule : rules) {
    if (rule.value("role", "") != role) continue;
    std::string match = rule.value("match", "");
    bool hit = match.empty();
    for (const auto& a : args) hit = hit || a.find(match) != std::string::npos;
    if (!hit) continue;

    if (int ms = rule.value("sleepMs", 0); ms > 0) Sleep(static_cast<DWORD>(ms));
    for (const auto& f : rule.value("files", nlohmann::json::array())) {
      std::filesystem::path p = std::filesystem::path(cwd) / widen(f.get<std::string>());
      std::filesystem::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << "package";
    }
    if (std::string touch = rule.value("touch", ""); !touch.empty())
      std::ofstream(std::filesystem::path(widen(touch)), std::ios::binary) << role;
    if (rule.value("exec", false)) {
      std::string command = args.empty() ? std::string() : args.back();
      return startAndWait(command);
    }
    std::string text = rule.value("out", "");
    if (int cp = rule.value("codePage", 0); cp != 0) {
      std::wstring w = widen(text);
      int m = WideCharToMultiByte(static_cast<UINT>(cp), 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                                  nullptr);
      std::string bytes(static_cast<std::size_t>(m), '\0');
      WideCharToMultiByte(static_cast<UINT>(cp), 0, w.data(), static_cast<int>(w.size()), bytes.data(), m, nullptr,
                          nullptr);
      text = bytes;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return rule.value("exit", 0);
  }
  return 0;
}
