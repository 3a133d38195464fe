/*
 * Windows helpers for the platform layer. They cover UTF-8 and UTF-16 conversion, system error
 * text, bounded registry reads, argument quoting by the usual Windows splitting rules, a NUL
 * device handle, a one-time Winsock start, and a hidden process start. commandLine builds on widen
 * and quoteArgument. startHidden takes such a line together with the standard handles, and hands
 * the child only those handles.
 */
#include <winsock2.h>

#include <cstring>

#include "platform/win/common.h"

#include <algorithm>
#include <mutex>

namespace kelvane::platform::win {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call, with no buffer, returns the length in UTF-16 units, and the second fills the
  // string of that length.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  // The same two-call pattern, counting UTF-8 bytes.
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string errorText(DWORD code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through buf, so it
  // must be freed with LocalFree.
  DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n && buf ? narrow({buf, n}) : std::string();
  if (buf) ::LocalFree(buf);
  // System messages end in line breaks and spaces, which are stripped so the text fits into one
  // log line.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n' || text.back() == '\t'))
    text.pop_back();
  // A code with no message text still yields something readable, e.g. "error 1234".
  return text.empty() ? "error " + std::to_string(code) : text;
}

std::optional<RegistryValue> readRegistry(HKEY root, const std::wstring& path, const std::wstring& name,
                                          std::size_t limit) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  RegistryValue value;
  // The buffer is sized to limit up front, and the query shrinks it to the bytes actually written.
  value.bytes.resize(limit);
  DWORD size = static_cast<DWORD>(limit);
  // A value longer than `limit` fails with ERROR_MORE_DATA.
  LSTATUS status =
      ::RegQueryValueExW(key, name.c_str(), nullptr, &value.type, reinterpret_cast<BYTE*>(value.bytes.data()), &size);
  ::RegCloseKey(key);
  // A missing key, a missing value and a value longer than limit all give nothing, and callers
  // cannot tell them apart.
  if (status != ERROR_SUCCESS) return std::nullopt;
  value.bytes.resize(size);
  return value;
}

std::wstring registryText(const RegistryValue& value) {
  // Every two bytes make one wide character, and an odd trailing byte is dropped. The text is cut
  // at the first NUL, since stored strings usually carry their terminator.
  std::wstring text(value.bytes.size() / sizeof(wchar_t), L'\0');
  std::memcpy(text.data(), value.bytes.data(), text.size() * sizeof(wchar_t));
  if (auto nul = text.find(L'\0'); nul != std::wstring::npos) text.resize(nul);
  return text;
}

std::wstring quoteArgument(std::wstring_view arg) {
  // An empty argument is still quoted, to "", so it stays an argument instead of vanishing.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  // Backslashes are counted, not written, until the next character shows whether they stand before
  // a quote: a\"b becomes "a\\\"b".
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only in front of a quote: there they are doubled, and the
    // quote itself gets one more.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    out.push_back(c);
    backslashes = 0;
  }
  // Trailing backslashes sit in front of the closing quote.
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring commandLine(const std::wstring& program, const std::vector<std::string>& args) {
  // The program is wrapped in quotes without escaping.
  std::wstring line = L"\"" + program + L"\"";
  for (const auto& a : args) line += L" " + quoteArgument(widen(a));
  return line;
}

Handle openNullDevice(bool forWriting) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  return Handle(::CreateFileW(L"NUL", forWriting ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &sa, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool startWinsock() {
  // The static initializer runs once even with concurrent callers. A failed start is remembered
  // and never retried.
  static const bool ok = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}

std::expected<PROCESS_INFORMATION, DWORD> startHidden(const HiddenStart& how) {
  std::vector<HANDLE> inherit;
  // Null and invalid handles are skipped, and the same handle given for both output and error is
  // listed once.
  for (HANDLE h : {how.in, how.out, how.err})
    if (h && h != INVALID_HANDLE_VALUE && std::find(inherit.begin(), inherit.end(), h) == inherit.end())
      inherit.push_back(h);

  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return std::unexpected(::GetLastError());
  // With no handles the attribute is left unset, and CreateProcessW is told not to inherit
  // anything.
  if (!inherit.empty() && !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                                       inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    DWORD e = ::GetLastError();
    ::DeleteProcThreadAttributeList(attrs);
    return std::unexpected(e);
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  // STARTF_USESTDHANDLES makes the child use the three given handles, and SW_HIDE keeps any window
  // it creates hidden.
  si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = how.in;
  si.StartupInfo.hStdOutput = how.out;
  si.StartupInfo.hStdError = how.err;
  si.lpAttributeList = attrs;
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  // A suspended child's main thread does not run until it is resumed through pi.hThread.
  if (how.suspended) flags |= CREATE_SUSPENDED;
  std::wstring cmd = how.commandLine;  // CreateProcessW may write into it
  PROCESS_INFORMATION pi{};

  // The handle list keeps this child to its own handles; the lock and the inherit flag that
  // exists only while it is held keep them out of a child that another thread starts at the
  // same moment without such a list (systems that ignore the list included), where a stray
  // copy of a pipe's write end would keep our reader waiting until that other child ends.
  static std::mutex startLock;
  BOOL ok = FALSE;
  DWORD err = 0;
  {
    std::lock_guard lock(startLock);
    for (HANDLE h : inherit) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    ok = ::CreateProcessW(how.program.c_str(), cmd.data(), nullptr, nullptr, inherit.empty() ? FALSE : TRUE, flags,
                          how.environment ? const_cast<wchar_t*>(how.environment->c_str()) : nullptr,
                          how.workDir.empty() ? nullptr : how.workDir.c_str(), &si.StartupInfo, &pi);
    // The error is read before SetHandleInformation can overwrite it.
    err = ::GetLastError();
    for (HANDLE h : inherit) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  }
  ::DeleteProcThreadAttributeList(attrs);
  // On success pi holds the new process and thread handles, which the caller must close.
  if (!ok) return std::unexpected(err);
  return pi;
}

}  // namespace kelvane::platform::win
