// A child for the process tests, the same on Linux and Windows: runs the steps named on its
// command line in order.
//   out TEXT / err TEXT   TEXT and a line break to stdout / stderr (Windows' text mode: "\r\n")
//   args ...              every following argument as UTF-8, each ended by a NUL byte
//   env NAME              "NAME=value" or "NAME unset"
//   cwd                   the working folder
//   spam N                N bytes to stdout and N bytes to stderr
//   sleep MS / exit N
//   spawn N ...           starts itself with the N arguments that follow, sharing stdout and
//                         stderr, and goes on without waiting
//   touch PATH            creates the file
//   pid PATH              writes this process's id into the file (whole when it appears)
//   print-line TEXT       the line through the program's printLine
//   fd N                  (not Windows) "open" or "closed": descriptor N in this process
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include "platform/win/common.h"
#else
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>

extern char** environ;
#endif

namespace {

void write(std::FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

// Binary output: no "\n" → "\r\n" on Windows.
void binary(std::FILE* f) {
#ifdef _WIN32
  ::_setmode(::_fileno(f), _O_BINARY);
#else
  (void)f;
#endif
}

std::string envLine(const std::string& name) {
#ifdef _WIN32
  using kelvane::platform::win::narrow;
  using kelvane::platform::win::widen;
  const wchar_t* v = ::_wgetenv(widen(name).c_str());
  return name + (v ? "=" + narrow(v) : std::string(" unset"));
#else
  const char* v = std::getenv(name.c_str());
  return name + (v ? "=" + std::string(v) : std::string(" unset"));
#endif
}

std::string workingFolder() {
#ifdef _WIN32
  wchar_t buf[4096];
  DWORD n = ::GetCurrentDirectoryW(4096, buf);
  return kelvane::platform::win::narrow({buf, n});
#else
  return std::filesystem::current_path().string();
#endif
}

// Starts `self` with `args`, sharing this process's standard streams; false when it could not.
bool spawn(const std::string& self, const std::vector<std::string>& args) {
#ifdef _WIN32
  using kelvane::platform::win::widen;
  std::wstring line = L"\"" + widen(self) + L"\"";
  for (const auto& a : args) line += L" " + widen(a);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return false;
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return true;
#else
  std::vector<char*> argv{const_cast<char*>(self.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  return ::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
#endif
}

bool writeFile(const std::string& path, const std::string& text) {
#ifdef _WIN32
  HANDLE h = ::CreateFileW(kelvane::platform::win::widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = text.empty() ||
            (::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size());
  ::CloseHandle(h);
  return ok;
#else
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
#endif
}

// Written beside `path` first and then renamed, so that a reader never sees a part of it.
bool writePid(const std::string& path) {
#ifdef _WIN32
  using kelvane::platform::win::widen;
  const std::string part = path + ".part";
  return writeFile(part, std::to_string(::GetCurrentProcessId())) &&
         ::MoveFileExW(widen(part).c_str(), widen(path).c_str(), MOVEFILE_REPLACE_EXISTING);
#else
  const std::string part = path + ".part";
  return writeFile(part, std::to_string(::getpid())) && ::rename(part.c_str(), path.c_str()) == 0;
#endif
}

int run(const std::vector<std::string>& argv) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& step = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argv.size() ? argv[++i] : std::string(); };
    if (step == "out") {
      write(stdout, next() + "\n");
    } else if (step == "err") {
      write(stderr, next() + "\n");
    } else if (step == "args") {
      binary(stdout);
      std::string all;
      while (i + 1 < argv.size()) all += argv[++i] + '\0';
      write(stdout, all);
    } else if (step == "env") {
      write(stdout, envLine(next()) + "\n");
    } else if (step == "cwd") {
      write(stdout, workingFolder() + "\n");
    } else if (step == "spam") {
      std::size_t n = std::strtoul(next().c_str(), nullptr, 10);
      binary(stdout);
      binary(stderr);
      write(stdout, std::string(n, 'x'));
      write(stderr, std::string(n, 'y'));
    } else if (step == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::strtoul(next().c_str(), nullptr, 10)));
    } else if (step == "exit") {
      return static_cast<int>(std::strtol(next().c_str(), nullptr, 10));
    } else if (step == "spawn") {
      std::vector<std::string> args;
      for (long n = std::strtol(next().c_str(), nullptr, 10); n > 0 && i + 1 < argv.size(); --n)
        args.push_back(argv[++i]);
      if (!spawn(argv[0], args)) return 90;
    } else if (step == "touch") {
      if (!writeFile(next(), "")) return 91;
    } else if (step == "pid") {
      if (!writePid(next())) return 92;
    } else if (step == "print-line") {
      kelvane::platform::printLine(next());
#ifndef _WIN32
    } else if (step == "fd") {
      int fd = std::atoi(next().c_str());
      write(stdout, std::string(::fcntl(fd, F_GETFD) == -1 ? "closed" : "open") + "\n");
#endif
    } else {
      write(stderr, "unknown step " + step + "\n");
      return 99;
    }
  }
  return 0;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(kelvane::platform::win::narrow(argv[i]));
  return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv, argv + argc)); }
#endif
