// Runs the real kelvane binary for integration tests: its own environment, standard output
// captured, and a bounded wait for its end. The process is killed if a test leaves it running.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace kelvane {

class Process {
 public:
  // Starts `program` with the current environment plus `env` (an empty value unsets it).
  Process(const std::string& program, const std::map<std::string, std::string>& env);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Reads standard output until a line starts with `prefix`; returns the rest of that line.
  std::optional<std::string> waitForLine(const std::string& prefix, std::chrono::milliseconds limit);
  int pid() const { return pid_; }
  // Everything read from standard output so far.
  const std::string& output() const { return out_; }
  // The exit status once the process ended within `limit`.
  std::optional<int> waitExit(std::chrono::milliseconds limit);

 private:
  bool readSome(std::chrono::milliseconds limit);
  int pid_ = -1;
  int outFd_ = -1;
  std::string out_;
  std::optional<int> status_;
};

// The built program under test (from KELVANE_BIN).
std::string kelvaneBinary();

}  // namespace kelvane
