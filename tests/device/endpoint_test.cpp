#include <gtest/gtest.h>

#include "device/endpoint.h"

namespace kelvane::device {
namespace {

TEST(Endpoint, ParsesTheAddressFormsOfUsbmuxdClients) {
  struct Case {
    const char* text;
    std::optional<Endpoint> want;
  };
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

}  // namespace
}  // namespace kelvane::device
