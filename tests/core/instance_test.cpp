#include <gtest/gtest.h>

#include "core/instance.h"
#include "platform/platform.h"

namespace kelvane {
namespace {

TEST(Instance, PortComesFromTheLowerCasedDataFolder) {
  EXPECT_EQ(instancePort("C:\\Data"), 24980);
  EXPECT_EQ(instancePort("c:\\data"), 24980);
  EXPECT_EQ(instancePort(platform::u8path("C:\\ДАННЫЕ")), instancePort(platform::u8path("c:\\данные")));
  EXPECT_EQ(instanceAddr("C:\\Data"), "127.0.0.1:24980");
}

TEST(Instance, PingOfAnAddressThatDoesNotAnswerIsFalse) {
  EXPECT_FALSE(pingCopy("not a url"));
  EXPECT_FALSE(pingCopy("http://127.0.0.1:1/?t=abc"));
}

}  // namespace
}  // namespace kelvane
