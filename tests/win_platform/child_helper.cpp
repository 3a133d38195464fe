// A child for the process tests: runs the steps named on its command line in order.
//   out TEXT / err TEXT   TEXT and a line break to stdout / stderr (text mode: "\r\n")
//   args ...              every following argument as UTF-8, each ended by a NUL byte
//   env NAME              "NAME=value" or "NAME unset"
//   cwd                   the working folder
//   spam N                N bytes to stdout and N bytes to stderr
//   sleep MS / exit N
//   spawn N ...           starts itself with the N arguments that follow, sharing stdout and
//                         stderr, and goes on without waiting
//   touch PATH            creates the file
//   print-line TEXT       the line through the program's printLine
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "platform/win/common.h"

using kelvane::platform::win::narrow;

namespace {

void write(std::FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; ++i) {
    std::wstring step = argv[i];
    auto next = [&]() -> std::wstring { return i + 1 < argc ? argv[++i] : L""; };
    if (step == L"out") {
      write(stdout, narrow(next()) + "\n");
    } else if (step == L"err") {
      write(stderr, narrow(next()) + "\n");
    } else if (step == L"args") {
      ::_setmode(::_fileno(stdout), _O_BINARY);
      std::string all;
      while (i + 1 < argc) all += narrow(argv[++i]) + '\0';
      write(stdout, all);
    } else if (step == L"env") {
      std::wstring name = next();
      const wchar_t* v = ::_wgetenv(name.c_str());
      write(stdout, narrow(name) + (v ? "=" + narrow(v) : std::string(" unset")) + "\n");
    } else if (step == L"cwd") {
      wchar_t buf[4096];
      DWORD n = ::GetCurrentDirectoryW(4096, buf);
      write(stdout, narrow({buf, n}) + "\n");
    } else if (step == L"spam") {
      std::size_t n = std::wcstoul(next().c_str(), nullptr, 10);
      ::_setmode(::_fileno(stdout), _O_BINARY);
      ::_setmode(::_fileno(stderr), _O_BINARY);
      write(stdout, std::string(n, 'x'));
      write(stderr, std::string(n, 'y'));
    } else if (step == L"sleep") {
      ::Sleep(static_cast<DWORD>(std::wcstoul(next().c_str(), nullptr, 10)));
    } else if (step == L"exit") {
      return static_cast<int>(std::wcstol(next().c_str(), nullptr, 10));
    } else if (step == L"spawn") {
      std::wstring line = L"\"" + std::wstring(argv[0]) + L"\"";
      for (long n = std::wcstol(next().c_str(), nullptr, 10); n > 0 && i + 1 < argc; --n) line += L" " + std::wstring(argv[++i]);
      STARTUPINFOW si{};
      si.cb = sizeof si;
      si.dwFlags = STARTF_USESTDHANDLES;
      si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
      si.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
      si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
      PROCESS_INFORMATION pi{};
      if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 90;
      ::CloseHandle(pi.hThread);
      ::CloseHandle(pi.hProcess);
    } else if (step == L"touch") {
      std::wstring path = next();
      HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE) return 91;
      ::CloseHandle(h);
    } else if (step == L"print-line") {
      kelvane::platform::printLine(narrow(next()));
    } else {
      write(stderr, "unknown step " + narrow(step) + "\n");
      return 99;
    }
  }
  return 0;
}
