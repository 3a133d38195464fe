/*
 * Keeps one log handle under logMu. openLog swaps it, rotateLog closes, renames and reopens it,
 * and logLine stamps each line with local time, writing to standard error while no handle is open.
 */
#include "log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "mutex.h"
#include "platform/platform.h"

namespace kelvane {
namespace {
Mutex logMu;
std::FILE* logFile GUARDED_BY(logMu) = nullptr;
}  // namespace

bool openLog(const std::filesystem::path& file) {
  std::FILE* f = platform::openAppendPrivate(file);
  if (!f) return false;
  MutexLock lock(logMu);
  if (logFile) std::fclose(logFile);
  logFile = f;
  return true;
}

void rotateLog(const std::filesystem::path& file, std::uintmax_t limit) {
  std::error_code ec;
  auto size = std::filesystem::file_size(file, ec);
  if (ec || size <= limit) return;
  std::filesystem::path old = file;
  old += ".1";
  {
    MutexLock lock(logMu);
    if (logFile) std::fclose(logFile);
    logFile = nullptr;
    // The file is renamed while its handle is closed and the lock is held, so no line is written
    // into it as it moves.
    std::filesystem::rename(file, old, ec);
  }
  openLog(file);
  // A failed rename is logged only after the lock is released, since logLine takes logMu itself.
  if (ec) logLine("log: rename " + platform::utf8(file) + ": " + ec.message());
}

void logLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local = platform::localTime(now);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  MutexLock lock(logMu);
  std::FILE* out = logFile ? logFile : stderr;
  std::fputs(stamp, out);
  std::fwrite(message.data(), 1, message.size(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

}  // namespace kelvane
