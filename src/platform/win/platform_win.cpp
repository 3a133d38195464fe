#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/platform.h"
#include "platform/file_seek.h"
#include "platform/process.h"
#include "platform/win/common.h"

namespace kelvane::platform {

namespace {

std::optional<std::filesystem::path> knownFolder(const KNOWNFOLDERID& id) {
  wchar_t* p = nullptr;
  std::optional<std::filesystem::path> out;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &p)) && p && *p) out = std::filesystem::path(p);
  ::CoTaskMemFree(p);
  return out;
}

// A full path for a program named without a folder: the system folders first, then PATH.
// The working folder is never searched, so a file planted there cannot stand in.
std::optional<std::wstring> resolveProgram(const std::string& program) {
  std::filesystem::path p(win::widen(program));
  if (p.has_parent_path() || p.is_absolute()) return p.wstring();
  wchar_t dir[MAX_PATH];
  for (UINT n : {::GetSystemDirectoryW(dir, MAX_PATH), ::GetWindowsDirectoryW(dir, MAX_PATH)}) {
    if (n == 0 || n >= MAX_PATH) continue;
    std::filesystem::path candidate = std::filesystem::path(std::wstring(dir, n)) / p;
    DWORD attrs = ::GetFileAttributesW(candidate.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return candidate.wstring();
  }
  if (auto found = findOnPath(program)) return found->wstring();
  return std::nullopt;
}

}  // namespace

const char* name() { return "windows"; }

std::string getEnv(const char* name) {
  std::wstring key = win::widen(name);
  std::wstring value(128, L'\0');
  for (;;) {
    DWORD n = ::GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return "";
    if (n < value.size()) return win::narrow({value.data(), n});
    value.resize(n);  // n counts the terminating NUL when the buffer was too small
  }
}

// Both copies are kept in step: children and GetEnvironmentVariableW see the system's, and
// libraries that call getenv() see the C runtime's.
void setEnv(const char* name, const std::string& value) {
  std::wstring key = win::widen(name);
  std::wstring v = win::widen(value);
  ::_wputenv((key + L"=" + v).c_str());
  ::SetEnvironmentVariableW(key.c_str(), v.c_str());  // the C runtime cannot hold an empty value
}

void unsetEnv(const char* name) {
  std::wstring key = win::widen(name);
  ::_wputenv((key + L"=").c_str());
  ::SetEnvironmentVariableW(key.c_str(), nullptr);
}

std::optional<std::filesystem::path> configDir() { return knownFolder(FOLDERID_RoamingAppData); }

std::optional<std::filesystem::path> homeDir() {
  if (auto p = knownFolder(FOLDERID_Profile)) return p;
  if (auto h = getEnv("USERPROFILE"); !h.empty()) return std::filesystem::path(win::widen(h));
  return std::nullopt;
}

std::filesystem::path tempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp");
  std::wstring p(buf, n);
  // "C:\Temp\" as "C:\Temp", but a drive's root keeps its backslash.
  while (p.size() > 3 && (p.back() == L'\\' || p.back() == L'/')) p.pop_back();
  return std::filesystem::path(p);
}

std::optional<DiskSpace> diskSpace(const std::filesystem::path& folder) {
  std::wstring dir = folder.wstring();
  if (dir.empty()) return std::nullopt;
  // A share (\\server\share) is only understood with a closing backslash; a folder takes one too.
  if (dir.back() != L'\\' && dir.back() != L'/') dir.push_back(L'\\');
  ULARGE_INTEGER freeToCaller{}, total{};
  if (!::GetDiskFreeSpaceExW(dir.c_str(), &freeToCaller, &total, nullptr)) return std::nullopt;
  return DiskSpace{freeToCaller.QuadPart, total.QuadPart};
}

char32_t lowerCodePoint(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // Lone surrogates and values past Unicode have no case and cannot be written in UTF-16.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return c;
  wchar_t in[2];
  int n = 1;
  if (c < 0x10000) {
    in[0] = static_cast<wchar_t>(c);
  } else {
    in[0] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    n = 2;
  }
  // The invariant locale: the user's language (Turkish dotted I) must not change the result.
  wchar_t out[2];
  int got = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, n, out, 2, nullptr, nullptr, 0);
  if (got == 1 && n == 1 && (out[0] < 0xD800 || out[0] > 0xDFFF)) return out[0];
  if (got == 2 && n == 2 && out[0] >= 0xD800 && out[0] <= 0xDBFF && out[1] >= 0xDC00 && out[1] <= 0xDFFF)
    return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) + (static_cast<char32_t>(out[1]) - 0xDC00);
  return c;
}

bool randomBytes(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(n, 1u << 30));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    p += chunk;
    n -= chunk;
  }
  return true;
}

bool startDetached(const std::string& program, const std::vector<std::string>& args) {
  auto exe = resolveProgram(program);
  if (!exe) return false;
  win::Handle in = win::openNullDevice(false);
  win::Handle out = win::openNullDevice(true);
  if (!in || !out) return false;
  win::HiddenStart how;
  how.program = *exe;
  how.commandLine = win::commandLine(*exe, args);
  how.in = in.get();
  how.out = out.get();
  how.err = out.get();
  auto started = win::startHidden(how);
  if (!started) return false;
  // Nothing is waited for: the system keeps no exit record once both handles are closed.
  ::CloseHandle(started->hThread);
  ::CloseHandle(started->hProcess);
  return true;
}

bool hasDesktop() { return true; }

std::tm localTime(std::time_t t) {
  std::tm out{};
  ::localtime_s(&out, &t);
  return out;
}

std::FILE* openAppendPrivate(const std::filesystem::path& path) {
  // Append-only access makes every write land at the end, as O_APPEND does. The folders this
  // is used in belong to the user already; other programs may read the file, or remove it
  // while it is open. The handle is not inherited by children.
  HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(h), _O_APPEND | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return nullptr;
  }
  std::FILE* f = ::_fdopen(fd, "ab");
  if (!f) ::_close(fd);
  return f;
}

namespace {
class WinFileLock final : public FileLock {
 public:
  explicit WinFileLock(HANDLE h) : h_(h) {}
  ~WinFileLock() override { ::CloseHandle(h_); }

 private:
  HANDLE h_;
};
}  // namespace

LockAttempt lockFile(const std::filesystem::path& path) {
  // Children inherit only their three standard handles; the job object ends them with this
  // process, so the lock is not passed on.
  HANDLE h =
      ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED)
    h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {nullptr, win::errorText(::GetLastError())};
  OVERLAPPED at{};
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    DWORD e = ::GetLastError();
    ::CloseHandle(h);
    if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return {};
    return {nullptr, win::errorText(e)};
  }
  return {std::make_unique<WinFileLock>(h), ""};
}

// Where Linux sets SO_REUSEADDR (to take a port left in TIME_WAIT), Windows needs no option
// for that, and its SO_REUSEADDR would let another process bind the same port and take
// connections meant for us.
void prepareListenSocket(std::intptr_t sock) {
  BOOL one = TRUE;
  ::setsockopt(static_cast<SOCKET>(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
               sizeof one);
}

// Winsock takes a second listen() on a listening socket as a new queue length.
void raiseListenBacklog(std::intptr_t sock, int backlog) { ::listen(static_cast<SOCKET>(sock), backlog); }

// The program is built as a GUI executable: started from cmd or PowerShell it has no
// standard output and no console. Output that was redirected (a pipe or a file, as a test
// harness or a script does) is used as it is and gets UTF-8. Otherwise the parent's console,
// if there is one, is joined once and written in UTF-16, which shows every script correctly
// whatever the console's code page. With neither the line goes nowhere.
void printLine(std::string_view line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  static HANDLE console = [] {
    HANDLE std = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (std && std != INVALID_HANDLE_VALUE) return ::GetConsoleMode(std, &mode) ? std : INVALID_HANDLE_VALUE;
    if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return INVALID_HANDLE_VALUE;
    return ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  }();
  if (console != INVALID_HANDLE_VALUE) {
    std::wstring text = win::widen(line) + L"\r\n";
    DWORD put = 0;
    ::WriteConsoleW(console, text.data(), static_cast<DWORD>(text.size()), &put, nullptr);
    return;
  }
  if (!out || out == INVALID_HANDLE_VALUE) return;
  std::string text = std::string(line) + "\n";
  std::string_view rest = text;
  while (!rest.empty()) {
    DWORD put = 0;
    if (!::WriteFile(out, rest.data(), static_cast<DWORD>(rest.size()), &put, nullptr) || put == 0) return;
    rest.remove_prefix(put);
  }
}

std::FILE* openFile(const std::filesystem::path& path, const char* mode) {
  std::string_view m(mode);
  // "N": children never inherit the handle.
  if (m.find('x') == std::string_view::npos) return ::_wfopen(path.c_str(), (win::widen(m) + L"N").c_str());
  // msvcrt's fopen has no "x": an exclusive create is an _O_EXCL open.
  int flags = _O_CREAT | _O_EXCL | _O_WRONLY | _O_NOINHERIT;
  flags |= m.find('b') != std::string_view::npos ? _O_BINARY : _O_TEXT;
  int fd = ::_wopen(path.c_str(), flags, _S_IREAD | _S_IWRITE);
  if (fd < 0) return nullptr;
  std::FILE* f = ::_fdopen(fd, m.find('b') != std::string_view::npos ? "wb" : "w");
  if (!f) ::_close(fd);
  return f;
}

bool seekFile(std::FILE* f, std::int64_t offset) { return ::_fseeki64(f, offset, SEEK_SET) == 0; }

}  // namespace kelvane::platform
