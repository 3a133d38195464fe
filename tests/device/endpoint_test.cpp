/*
 * Checks how usbmuxd addresses are parsed and how a failure to reach the daemon is classified. The
 * first test runs a table of address strings through parseEndpoint and expects a UNIX socket path,
 * a host and port pair, or nothing. The second test points PATH at a temporary bin folder, so
 * usbmuxdInstalled sees only a stub script placed there. It then reads the problem code
 * dialUsbmuxd returns.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "device/endpoint.h"
#include "device/lockdown.h"
#include "device/usbmux.h"
#include "ipatool/tool_files.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace kelvane::device {
namespace {

TEST(Endpoint, ParsesTheAddressFormsOfUsbmuxdClients) {
  struct Case {
    const char* text;
    std::optional<Endpoint> want;
  };
  // A port is accepted only as digits from 1 to 65535, so 0, 65536 and 12a all fail. A bracketed
  // IPv6 host is stripped of its brackets, and the colon must follow the closing bracket directly.
  const Case cases[] = {
      {"UNIX:/var/run/usbmuxd", Endpoint{true, "/var/run/usbmuxd", "", ""}},
      {"127.0.0.1:27015", Endpoint{false, "", "127.0.0.1", "27015"}},
      {"localhost:5000", Endpoint{false, "", "localhost", "5000"}},
      {"[::1]:27015", Endpoint{false, "", "::1", "27015"}},
      {"", std::nullopt},
      {"UNIX:", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {":27015", std::nullopt},
      {"host:0", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:12a", std::nullopt},
      {"[::1]27015", std::nullopt},
      {"[::1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseEndpoint(c.text), c.want) << c.text;
}

// udev starts usbmuxd when an iPhone is plugged in, so with the daemon installed a missing
// socket means no iPhone; a TCP address is a daemon nothing starts on a plug.
TEST(Endpoint, AnInstalledDaemonWithoutItsSocketMeansNoDevice) {
  if (platform::systemProgram("usbmuxd")) GTEST_SKIP() << "usbmuxd is installed on this machine";
  TempDir tmp;
  std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (tmp.path() / "bin").c_str(), 1);
  auto problem = [](const char* address) {
    ::setenv("USBMUXD_SOCKET_ADDRESS", address, 1);
    auto s = dialUsbmuxd(Cancel());
    return s ? std::string("connected") : problemCode(s.error());
  };
  const std::string unixAddress = "UNIX:" + (tmp.path() / "usbmuxd").string();
  EXPECT_FALSE(usbmuxdInstalled());
  EXPECT_EQ(problem(unixAddress.c_str()), "no_usbmuxd");
  ipatool::writeExecutable(tmp.path() / "bin" / "usbmuxd", "#!/bin/sh\n");
  EXPECT_TRUE(usbmuxdInstalled());
  // The socket is still missing, but the stub now counts as an installed daemon, so the absence is
  // read as no phone.
  EXPECT_EQ(problem(unixAddress.c_str()), "no_device");
  // Nothing listens on port 1, and a TCP address is reported as no daemon even with usbmuxd
  // installed.
  EXPECT_EQ(problem("127.0.0.1:1"), "no_usbmuxd");
  ::unsetenv("USBMUXD_SOCKET_ADDRESS");
  ::setenv("PATH", savedPath.c_str(), 1);
}

}  // namespace
}  // namespace kelvane::device
