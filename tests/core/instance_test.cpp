#include <gtest/gtest.h>

#include "core/instance.h"

namespace kelvane {
namespace {

TEST(Instance, PortComesFromTheLowerCasedDataFolder) {
  EXPECT_EQ(instancePort("C:\\Data"), 24980);
  EXPECT_EQ(instancePort("c:\\data"), 24980);
  EXPECT_EQ(instancePort("C:\\ДАННЫЕ"), instancePort("c:\\данные"));
  EXPECT_EQ(instanceAddr("C:\\Data"), "127.0.0.1:24980");
}

TEST(Instance, PingOfAnAddressThatDoesNotAnswerIsFalse) {
  EXPECT_FALSE(pingCopy("not a url"));
  EXPECT_FALSE(pingCopy("http://127.0.0.1:1/?t=abc"));
}

}  // namespace
}  // namespace kelvane
