// Runs the usbmuxd + iPhone simulator (tests/doubles/iphone_sim) for one test and drives it
// over its control channel. USBMUXD_SOCKET_ADDRESS points the device link at it while it lives.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace kelvane::testing {

class IPhoneSim {
 public:
  // Starts the simulator in a temporary folder (a UNIX socket, or 127.0.0.1 with `tcp`).
  explicit IPhoneSim(bool tcp = false);
  ~IPhoneSim();
  IPhoneSim(const IPhoneSim&) = delete;
  IPhoneSim& operator=(const IPhoneSim&) = delete;

  // Sends one command and returns its answer; a failed command fails the test.
  nlohmann::json cmd(nlohmann::json command);
  const std::string& address() const { return address_; }

  std::int64_t plug(const std::string& udid, nlohmann::json knobs = nlohmann::json::object());
  void unplug(const std::string& udid = "");
  void phone(const std::string& udid, nlohmann::json knobs);
  void daemon(nlohmann::json knobs);
  // A request counter ("lockdown_connections", "sessions", "browse", "usbmux:Connect", …).
  int stat(const std::string& name);

 private:
  std::string readLine();
  std::filesystem::path dir_;
  int pid_ = -1;
  int in_ = -1;   // its standard input
  int out_ = -1;  // its standard output
  std::string buffered_;
  std::string address_;
};

}  // namespace kelvane::testing
