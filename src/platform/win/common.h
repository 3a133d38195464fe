// Helpers shared by the Windows side of the platform layer: text crosses the Windows API as
// UTF-16 while the rest of the program speaks UTF-8, and a child process is started in one
// way everywhere (hidden, no console, only the handles meant for it inherited).
#pragma once

#include <windows.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::platform::win {

// Invalid input becomes U+FFFD rather than failing: these texts are names and messages.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's message for an error code in UTF-8, trailing white space and line breaks
// removed; "error N" when the system has no text for it.
std::string errorText(DWORD code);

// Closes the handle it holds when it goes; INVALID_HANDLE_VALUE and null both mean none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (*this) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// One argument quoted so that the C runtime's parser (and CommandLineToArgvW) gives it back
// unchanged: no argument can split in two or spill into the next.
std::wstring quoteArgument(std::wstring_view arg);
// The program path quoted as the first word (parsed by simpler rules: no escapes, so it is
// always put in quotes), then every argument.
std::wstring commandLine(const std::wstring& program, const std::vector<std::string>& args);

struct HiddenStart {
  std::wstring program;                       // the executable, used as given (no search)
  std::wstring commandLine;                   // as made by commandLine()
  const std::wstring* environment = nullptr;  // a UTF-16 block; null: this process's own
  std::wstring workDir;                       // empty: this process's working folder
  HANDLE in = nullptr;                        // the child's standard streams; must be inheritable
  HANDLE out = nullptr;
  HANDLE err = nullptr;
  bool suspended = false;
};
// Starts a process without a window and without a console of its own. Only the three
// standard handles are inherited. The caller closes both handles of the result.
std::expected<PROCESS_INFORMATION, DWORD> startHidden(const HiddenStart& how);

// The null device, opened so that a child can inherit it.
Handle openNullDevice(bool forWriting);

// One value of the registry, read as it is stored.
struct RegistryValue {
  DWORD type = REG_NONE;
  std::string bytes;
};
// The value `name` of the key `root`\`path`, opened for reading: nothing when the key or the
// value is missing, or when the value is longer than `limit` bytes.
std::optional<RegistryValue> readRegistry(HKEY root, const std::wstring& path, const std::wstring& name,
                                          std::size_t limit);
// The value's bytes as UTF-16 text up to its first NUL (stored with or without one).
std::wstring registryText(const RegistryValue& value);

// Winsock for this process, started once; false when it cannot be had.
bool startWinsock();

}  // namespace kelvane::platform::win
