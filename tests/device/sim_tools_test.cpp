// Keeps the simulator honest: libimobiledevice's own tools must read it like a phone.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include "iphone_sim.h"

namespace kelvane::device {
namespace {

using testing::IPhoneSim;

// Standard output of a shell command (the simulator's address is in the environment).
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(("timeout 120 " + command + " 2>&1").c_str(), "r");
  if (!p) return "popen failed";
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

TEST(SimulatorAgainstLibimobiledevice, DeviceInfoAndAppListReadLikeAPhone) {
  IPhoneSim sim;
  // libimobiledevice presents the pair record's root certificate as its client certificate.
  sim.plug(
      "00008110-000A1B2C3D4E5F60",
      {{"accept_client", "root"},
       {"browse_chunk", 1},
       {"apps",
        {{{"CFBundleIdentifier", "com.example.one"}, {"CFBundleDisplayName", "One"}, {"CFBundleVersion", "11"}},
         {{"CFBundleIdentifier", "com.example.two"}, {"CFBundleDisplayName", "Two"}, {"CFBundleVersion", "22"}}}}});
  EXPECT_EQ(run("idevice_id -l"), "00008110-000A1B2C3D4E5F60\n");
  EXPECT_EQ(run("ideviceinfo -k ProductType"), "iPhone15,2\n");
  EXPECT_EQ(run("ideviceinfo -k DeviceName"), "Test iPhone\n");
  EXPECT_EQ(sim.stat("tls_sessions"), 2) << "both sessions ran over TLS";
  EXPECT_EQ(run("ideviceinstaller -l"),
            "CFBundleIdentifier, CFBundleVersion, CFBundleDisplayName\n"
            "com.example.one, \"11\", \"One\"\n"
            "com.example.two, \"22\", \"Two\"\n");
}

}  // namespace
}  // namespace kelvane::device
