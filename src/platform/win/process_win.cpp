#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <mutex>

#include "platform/platform.h"
#include "platform/process.h"
#include "platform/process_core.h"
#include "platform/start_program.h"
#include "platform/win/common.h"

namespace kelvane::platform {

namespace {

using win::Handle;

// The exit code a killed child is ended with; with the kill recorded the child counts as
// killed, as a child ended by SIGKILL does on Linux.
constexpr UINT kKilledExitCode = 137;

// One captured stream. Our end of the pipe is opened for overlapped reads so that a single
// loop can wait on both streams, the exit and a kill at once, and can stop waiting on a stream
// that a grandchild keeps open: an anonymous pipe's blocking read could not be given up.
struct Stream {
  Handle pipe;
  Handle event;
  OVERLAPPED ov{};
  char buf[65536];
  bool pending = false;
  bool open = false;

  // Starts the next read; false when the stream has ended.
  bool startRead() {
    ov = OVERLAPPED{};
    ov.hEvent = event.get();
    if (::ReadFile(pipe.get(), buf, sizeof buf, nullptr, &ov) || ::GetLastError() == ERROR_IO_PENDING) {
      pending = true;  // a read done at once also sets the event; both are handled alike
      return true;
    }
    open = false;
    return false;
  }

  void abandon() {
    if (!pending) return;
    ::CancelIoEx(pipe.get(), &ov);
    DWORD n = 0;
    ::GetOverlappedResult(pipe.get(), &ov, &n, TRUE);  // the buffer is ours again only then
    pending = false;
  }
};

// A pipe whose read end (ours, not inheritable) takes overlapped reads and whose write end is
// for the child. The name is unique and the pipe has one instance, made by us and taken by us
// at once, so no other process can attach to it.
bool makePipe(Stream& s, Handle& childEnd, DWORD& err) {
  static std::atomic<unsigned> counter{0};
  unsigned char rnd[8];
  std::wstring name =
      L"\\\\.\\pipe\\kelvane-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(counter++) + L"-";
  if (randomBytes(rnd, sizeof rnd))
    for (unsigned char b : rnd) name += std::to_wstring(b);
  s.pipe.reset(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0, nullptr));
  if (!s.pipe) {
    err = ::GetLastError();
    return false;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  childEnd.reset(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  s.event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!childEnd || !s.event) {
    err = ::GetLastError();
    return false;
  }
  // The client end is open already, so this only confirms the connection.
  OVERLAPPED ov{};
  ov.hEvent = s.event.get();
  if (!::ConnectNamedPipe(s.pipe.get(), &ov) && ::GetLastError() != ERROR_PIPE_CONNECTED) {
    err = ::GetLastError();
    ::CancelIoEx(s.pipe.get(), &ov);
    DWORD n = 0;
    ::GetOverlappedResult(s.pipe.get(), &ov, &n, TRUE);
    return false;
  }
  s.open = true;
  return true;
}

std::wstring environmentBlock(const std::vector<std::string>& entries) {
  std::vector<std::wstring> wide;
  for (const auto& e : entries)
    if (!e.empty() && e.find('\0') == std::string::npos) wide.push_back(win::widen(e));  // either would end the block
  // Windows keeps its block sorted by name, without regard to case; some programs rely on it.
  auto nameOf = [](const std::wstring& e) {
    std::size_t eq = e.find(L'=', 1);  // hidden entries such as "=C:=C:\x" begin with '='
    return std::wstring_view(e).substr(0, eq == std::wstring::npos ? e.size() : eq);
  };
  std::stable_sort(wide.begin(), wide.end(), [&](const std::wstring& a, const std::wstring& b) {
    auto na = nameOf(a), nb = nameOf(b);
    return ::CompareStringOrdinal(na.data(), static_cast<int>(na.size()), nb.data(), static_cast<int>(nb.size()),
                                  TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& e : wide) {
    block += e;
    block.push_back(L'\0');
  }
  // The block ends with an empty entry; c_str() adds the last NUL. An empty block still
  // needs both.
  if (block.empty()) block.push_back(L'\0');
  return block;
}

class WinChild final : public CollectedChild {
 public:
  WinChild(Handle wake, const ChildLaunch& launch) : CollectedChild(launch), wake_(std::move(wake)) {}

  // The process it stands for, once it runs.
  void started(HANDLE process, Handle job) {
    process_.reset(process);
    job_ = std::move(job);
  }

  ~WinChild() override {
    kill();
    out_.abandon();
    err_.abandon();
    // Closing the job ends whatever is still in it (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE).
  }

  Stream& out() { return out_; }
  Stream& err() { return err_; }

  void kill() override {
    std::lock_guard lock(mu_);
    if (!process_) return;
    // Once the child has ended there is nothing left that is ours to kill.
    if (::WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) return;
    killed_ = true;
    // The job holds the child and everything it started; without one only the child goes.
    if (!job_ || !::TerminateJobObject(job_.get(), kKilledExitCode))
      ::TerminateProcess(process_.get(), kKilledExitCode);
    ::SetEvent(wake_.get());
  }

 private:
  void beginCollect() override {
    for (Stream* s : {&out_, &err_})
      if (s->open) s->startRead();
  }
  bool ended() override { return !process_ || ::WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0; }
  void waitEnd() override { ::WaitForSingleObject(process_.get(), INFINITE); }
  bool streamsOpen() override { return out_.open || err_.open; }
  void closeStreams() override {
    out_.abandon();
    err_.abandon();
    out_.open = err_.open = false;
  }

  bool waitOnce(std::optional<std::chrono::milliseconds> limit, bool running, ChildOutput& res) override {
    HANDLE waits[4];
    Stream* owners[4] = {};
    DWORD n = 0;
    for (Stream* s : {&out_, &err_})
      if (s->open) {
        owners[n] = s;
        waits[n++] = s->event.get();
      }
    waits[n++] = wake_.get();
    if (running) waits[n++] = process_.get();
    DWORD timeout = limit ? static_cast<DWORD>(limit->count()) : INFINITE;
    DWORD rc = ::WaitForMultipleObjects(n, waits, FALSE, timeout);
    if (rc == WAIT_FAILED) return false;
    if (rc >= WAIT_OBJECT_0 + n) return true;  // time-out
    Stream* s = owners[rc - WAIT_OBJECT_0];
    if (!s) return true;  // the wake-up or the exit: looked at on the next round
    DWORD got = 0;
    s->pending = false;
    if (!::GetOverlappedResult(s->pipe.get(), &s->ov, &got, FALSE)) {
      if (::GetLastError() == ERROR_IO_INCOMPLETE)
        s->pending = true;
      else
        s->open = false;  // broken pipe: every writer has closed its end
      return true;
    }
    keep(res, s == &out_, s->buf, got);
    s->startRead();
    return true;
  }

  ChildEnd end() override {
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.get(), &code) || code == STILL_ACTIVE) return {ChildEnd::How::unknown, 0};
    if (killed() && code == kKilledExitCode) return {ChildEnd::How::killed, 0};
    return {ChildEnd::How::exited, code};
  }

  bool killed() override {
    std::lock_guard lock(mu_);
    return killed_;
  }

  std::mutex mu_;  // guards killed_ against kill() from other threads
  Handle process_;
  Handle job_;
  Handle wake_;  // auto-reset: set by kill() to wake collect()
  Stream out_, err_;
  bool killed_ = false;
};

// A job that ends every process in it when its last handle closes, and lets TerminateJobObject
// reach the child's own children.
Handle makeJob() {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &info, sizeof info)) job.reset();
  return job;
}

std::string startError(const ChildLaunch& launch, DWORD code) {
  std::string why = win::errorText(code);
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  return "start " + utf8(launch.program) + ": " + why;
}

}  // namespace

// Windows ends a process with an exit code, never with a signal.
std::string signalName(std::uint32_t signal) { return std::to_string(signal); }

std::expected<std::shared_ptr<ChildProcess>, std::string> startChild(const ChildLaunch& launch) {
  Handle wake(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  Handle in = win::openNullDevice(false);
  if (!wake || !in) return std::unexpected(startError(launch, ::GetLastError()));
  Handle job = makeJob();

  std::wstring program = launch.program.wstring();
  std::wstring env;
  win::HiddenStart how;
  how.program = program;
  how.commandLine = win::commandLine(program, launch.args);
  if (launch.env) {
    env = environmentBlock(*launch.env);
    how.environment = &env;
  }
  how.workDir = launch.workDir.wstring();
  how.suspended = true;  // into the job before it can start anything of its own

  // The child object owns the read ends from here on, so every way out closes them.
  auto child = std::make_shared<WinChild>(std::move(wake), launch);
  Handle outW, errW;
  DWORD err = 0;
  if (!makePipe(child->out(), outW, err) || !makePipe(child->err(), errW, err))
    return std::unexpected("pipe: " + win::errorText(err));
  how.in = in.get();
  how.out = outW.get();
  how.err = errW.get();
  auto started = win::startHidden(how);
  outW.reset();
  errW.reset();
  if (!started) return std::unexpected(startError(launch, started.error()));
  if (job && !::AssignProcessToJobObject(job.get(), started->hProcess)) job.reset();
  child->started(started->hProcess, std::move(job));
  ::ResumeThread(started->hThread);
  ::CloseHandle(started->hThread);
  return child;
}

// Each child runs in a job object that ends it when this process's last handle to the job
// closes, which the system does as the process ends.
void endChildren() {}

std::vector<std::string> environment() {
  std::vector<std::string> all;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return all;
  for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1)
    if (*e != L'=') all.push_back(win::narrow(e));  // "=C:=C:\x": the working folder per drive
  ::FreeEnvironmentStringsW(block);
  return all;
}

namespace {
class WinStartedProgram final : public StartedProgram {
 public:
  explicit WinStartedProgram(HANDLE process) : process_(process) {}
  void wait() override { ::WaitForSingleObject(process_.get(), INFINITE); }

 private:
  Handle process_;
};
}  // namespace

std::expected<std::unique_ptr<StartedProgram>, std::string> startProgram(const ProgramStart& start) {
  std::wstring exe = start.program.wstring();
  std::wstring line = win::commandLine(exe, start.args);
  std::wstring block;
  if (start.env) block = environmentBlock(*start.env);
  // Not the hidden start of child processes: this is the program's own window, shown as usual,
  // and it inherits no handles.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, start.env ? CREATE_UNICODE_ENVIRONMENT : 0,
                        start.env ? block.data() : nullptr, nullptr, &startup, &info)) {
    std::string why = win::errorText(::GetLastError());
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return std::unexpected("start " + win::narrow(exe) + ": " + why);
  }
  ::CloseHandle(info.hThread);
  return std::make_unique<WinStartedProgram>(info.hProcess);
}

std::optional<std::filesystem::path> ownExecutable() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) return std::filesystem::path(buf.substr(0, n));
    if (buf.size() >= 32768) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::filesystem::path> findOnPath(const std::string& name) {
  std::wstring path = win::widen(getEnv("PATH"));
  std::filesystem::path file(win::widen(name));
  std::vector<std::filesystem::path> names{file};
  if (!file.has_extension()) names.push_back(std::filesystem::path(file).concat(L".exe"));
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    start = end + 1;
    // PATH entries may be quoted when they hold a ';'; they never need it otherwise.
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (dir.empty()) continue;  // an empty entry would mean the working folder: never trusted
    for (const auto& n : names) {
      std::filesystem::path candidate = std::filesystem::path(dir) / n;
      DWORD attrs = ::GetFileAttributesW(candidate.c_str());
      if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) continue;
      std::error_code ec;
      auto abs = std::filesystem::absolute(candidate, ec);
      return ec ? candidate : abs;
    }
  }
  return std::nullopt;
}

std::string volumeName(const std::filesystem::path& path) { return windowsVolumeName(win::narrow(path.wstring())); }

std::optional<std::filesystem::path> systemProgram(std::string_view relative) {
  wchar_t dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::nullopt;
  return std::filesystem::path(std::wstring(dir, n)) / win::widen(relative);
}

std::string consoleText(std::string bytes) {
  if (bytes.empty()) return bytes;
  // Strict decoding tells whether the bytes already are UTF-8.
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0) >
      0)
    return bytes;
  UINT cp = ::GetOEMCP();
  int n = ::MultiByteToWideChar(cp, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (n <= 0) return bytes;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(cp, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
  return win::narrow(wide);
}

}  // namespace kelvane::platform
