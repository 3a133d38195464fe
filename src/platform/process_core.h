// What collecting a child's output means on both systems: when the streams are given up, when
// a kill is waited out, when collecting ends. The system layers (process_posix.cpp,
// process_win.cpp) only wait, read, kill and reap.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/process.h"

namespace kelvane::platform {

class CollectedChild : public ChildProcess {
 public:
  explicit CollectedChild(const ChildLaunch& launch)
      : outLimit_(launch.outLimit), errLimit_(launch.errLimit), abandonAfter_(launch.abandonAfter) {}

  // Reads both streams until the child has ended and the streams are closed, or until
  // abandonAfter has passed since it ended or was killed: a grandchild may hold them for ever.
  // A child that was killed and has not ended by then is waited for without a limit (the
  // system finishes it); a wait that fails kills the child rather than report it as finished.
  ChildOutput collect() final;

 protected:
  // Called once as collecting starts.
  virtual void beginCollect() {}
  // True once the child has ended; reaps it where the system needs that.
  virtual bool ended() = 0;
  // Waits without a limit until the child has ended.
  virtual void waitEnd() = 0;
  // Whether kill() has been called.
  virtual bool killed() = 0;
  virtual bool streamsOpen() = 0;
  // Waits for output, the end (while `running`) or a kill, up to `limit` (nothing: no limit),
  // and keeps what arrived in `out`. False when waiting itself failed.
  virtual bool waitOnce(std::optional<std::chrono::milliseconds> limit, bool running, ChildOutput& out) = 0;
  // Stops reading: the streams are closed or given up.
  virtual void closeStreams() = 0;
  // How the ended child ended.
  virtual ChildEnd end() = 0;

  // Keeps a piece of standard output (or error) within its limit.
  void keep(ChildOutput& out, bool isOut, const char* data, std::size_t n) const;

 private:
  std::size_t outLimit_, errLimit_;
  std::chrono::milliseconds abandonAfter_;
};

// The system's name of a signal in lower case ("killed", "terminated"), for ChildEnd::text.
std::string signalName(std::uint32_t signal);

}  // namespace kelvane::platform
