#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

#include "core/instance.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace kelvane {
namespace {

TEST(Instance, TheFolderLockIsHeldUntilItsHolderGoes) {
  TempDir tmp;
  auto dir = tmp.path();
  auto first = platform::lockFile(dir / "instance.lock");
  ASSERT_TRUE(first.lock) << first.error;
  auto second = platform::lockFile(dir / "instance.lock");
  EXPECT_FALSE(second.lock);
  EXPECT_EQ(second.error, "") << "a held lock is not a failure to open the file";
  first.lock.reset();
  EXPECT_TRUE(platform::lockFile(dir / "instance.lock").lock);
}

TEST(Instance, PingOfAnAddressThatDoesNotAnswerIsFalse) {
  EXPECT_FALSE(pingCopy("not a url"));
  EXPECT_FALSE(pingCopy("http://127.0.0.1:1/?t=abc"));
}

TEST(Instance, PingSendsTheTokenOfThePageAddressDecoded) {
  using namespace std::chrono_literals;
  std::mutex mu;
  std::vector<std::string> tokens;
  httplib::Server copy;
  copy.Post("/api/state", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    tokens.push_back(req.get_header_value("X-Token"));
    res.set_content("{}", "application/json");
  });
  int port = copy.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { copy.listen_after_bind(); });
  const std::pair<const char*, const char*> cases[] = {
      {"t=abc", "abc"},
      {"x=1&t=a%2Fb+c", "a/b c"},         // "+" and %XX, after another key
      {"%74=%u0041%u00e9", "A\xc3\xa9"},  // an encoded key; %uXXXX as UTF-8
      {"t=%zz%4%u12", "%zz%4%u12"},       // a "%" that starts no code stays
      {"t=a%uD800b", "ab"},               // a lone surrogate is dropped
      {"tt=1&t", ""},                     // a key without "=" has an empty value
  };
  for (auto [query, want] : cases) {
    {
      std::lock_guard lock(mu);
      tokens.clear();
    }
    pingCopy("http://127.0.0.1:" + std::to_string(port) + "/?" + query);
    // The ping gives up after a second; the request itself may come later on a busy machine.
    std::string got = "(none)";
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      {
        std::lock_guard lock(mu);
        if (!tokens.empty()) {
          got = tokens.front();
          break;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(got, want) << query;
  }
  copy.stop();
  serving.join();
}

TEST(Instance, PingGivesUpOnACopyThatAnswersTooSlowlyWithinOneSecond) {
  using namespace std::chrono_literals;
  // Each piece of the answer comes within the client's time-outs, the whole of it in 30 s: a
  // ping that waited for it all would take far longer than the bound below.
  std::atomic<bool> finished{false};  // the test is over: the answer ends early
  httplib::Server copy;
  copy.Post("/api/state", [&finished](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&finished](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= 100 || finished) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(300ms);
      sink.write(" ", 1);
      return true;
    });
  });
  int port = copy.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { copy.listen_after_bind(); });
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(pingCopy("http://127.0.0.1:" + std::to_string(port) + "/?t=abc"));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 15s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  finished = true;
  copy.stop();
  serving.join();
}

}  // namespace
}  // namespace kelvane
