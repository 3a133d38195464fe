// The read limits of the page's server, made short here so that the waits take a few seconds
// (the program runs with the defaults of ReadLimits): a body may pause past the ordinary limit
// only where its handler allowed long pauses, as the drop route does for large files, while
// request heads that trickle in are cut off.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "api/api.h"
#include "api/request.h"
#include "api/timed_server.h"
#include "device/ipa_builder.h"
#include "library/archive.h"
#include "library/library.h"
#include "support/temp_dir.h"

namespace kelvane::api {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr ReadLimits kShort{.headers = 1s, .bodyPause = 500ms, .longBodyPause = 60s};
// Well past kShort.bodyPause, far below longBodyPause.
constexpr auto kPause = 3s;

// A raw connection, for requests that arrive in pieces.
class Raw {
 public:
  explicit Raw(int port) : s_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(s_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Raw() { end(false); }
  // Closes the connection; with `reset` the system resets it instead of ending it in order.
  void end(bool reset) {
    if (s_ < 0) return;
    if (reset) {
      linger l{1, 0};
      ::setsockopt(s_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(s_);
    s_ = -1;
  }
  bool send(const std::string& bytes) {
    return ::send(s_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Everything until the server closes the connection.
  std::string readAll() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(s_, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int s_;
};

// The server itself, with a handler that reads the whole body and answers with its size.
TEST(TimedServer, ABodyPausesPastTheLimitOnlyWhereTheHandlerAllowsIt) {
  TimedServer server(kShort);
  for (bool allow : {false, true}) {
    server.Post(allow ? "/long" : "/short",
                [allow](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
                  if (allow) connection::allowLongPauses();
                  std::size_t got = 0;
                  bool whole = reader([&](const char*, std::size_t n) {
                    got += n;
                    return true;
                  });
                  res.set_content(std::string(whole ? "whole " : "cut ") + std::to_string(got), "text/plain");
                });
  }
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });

  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "long pauses allowed" : "ordinary pauses");
    Raw c(port);
    ASSERT_TRUE(c.send(std::string("POST ") + (allow ? "/long" : "/short") +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 8\r\nConnection: close\r\n\r\nfour"));
    std::this_thread::sleep_for(kPause);
    (void)c.send("more");  // the server may have closed already
    const std::string reply = c.readAll();
    if (allow) {
      EXPECT_NE(reply.find("whole 8"), std::string::npos) << reply;
    } else {
      EXPECT_EQ(reply.find("whole"), std::string::npos) << reply;
    }
  }
  server.stop();
  serving.join();
}

// A handler that waits on its client's behalf (Request::untilClientLeaves) learns that the
// client has gone when it closes or resets the connection; a client that stays and sends its
// next request meanwhile is not taken for gone, and that request is still answered.
TEST(TimedServer, AWaitingHandlerLearnsThatItsClientHasGone) {
  TimedServer server(kShort);
  std::mutex mu;
  std::vector<std::string> outcomes;
  std::atomic<int> started{0};
  server.Get("/wait", [&](const httplib::Request& http, httplib::Response& res) {
    Request req(http, nullptr);
    const Cancel& gone = req.untilClientLeaves();
    ++started;
    const bool stayed = gone.sleepFor(std::chrono::milliseconds(std::stoi(req.query("ms"))));
    res.set_content(stayed ? "stayed" : "gone", "text/plain");
    std::lock_guard lock(mu);
    outcomes.push_back(stayed ? "stayed" : "gone");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });

  auto request = [](int ms, bool close) {
    return "GET /wait?ms=" + std::to_string(ms) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           (close ? "Connection: close\r\n" : "") + "\r\n";
  };
  auto waitFor = [](const std::function<bool()>& done) {
    for (auto until = Clock::now() + 60s; !done() && Clock::now() < until;) std::this_thread::sleep_for(20ms);
    return done();
  };
  auto outcomeCount = [&] {
    std::lock_guard lock(mu);
    return outcomes.size();
  };

  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    Raw c(port);
    const int before = started.load();
    const std::size_t seen = outcomeCount();
    ASSERT_TRUE(c.send(request(120'000, false)));
    ASSERT_TRUE(waitFor([&] { return started.load() > before; }));
    c.end(reset);
    ASSERT_TRUE(waitFor([&] { return outcomeCount() > seen; }));
    std::lock_guard lock(mu);
    EXPECT_EQ(outcomes.back(), "gone");
  }

  {
    SCOPED_TRACE("stays, with its next request waiting");
    Raw c(port);
    const int before = started.load();
    ASSERT_TRUE(c.send(request(1500, false)));
    ASSERT_TRUE(waitFor([&] { return started.load() > before; }));
    ASSERT_TRUE(c.send(request(0, true)));
    const std::string replies = c.readAll();
    EXPECT_NE(replies.find("stayed"), std::string::npos) << replies;
    EXPECT_EQ(replies.find("gone"), std::string::npos) << replies;
    EXPECT_EQ(started.load(), before + 2) << replies;
  }
  server.stop();
  serving.join();
}

// The program's server and its drop route, as a browser drops a large file that stalls half
// way, while another local program trickles a request head in.
TEST(ReadLimits, APausingDropArrivesWhileSlowHeadersAreCut) {
  TempDir tmp;
  App app(Folders{tmp.path() / "data", tmp.path() / "out", tmp.path() / "lib"});
  for (const auto& dir : {app.dataDir, app.outDir, app.libDir}) std::filesystem::create_directories(dir);
  library::Library library(app);
  library::Archives archives(app, library);
  const std::string token = "token-of-this-run";
  auto server = makeServer(app, token, Services{.library = &library, .archives = &archives}, kShort);
  auto port = server->listen("0");
  ASSERT_TRUE(port) << port.error().text();
  server->start();

  testing::writeIpa(tmp.path() / "paused.ipa", testing::IpaContents{.binarySize = 3 << 20});
  const std::string body = testing::fileBytes(tmp.path() / "paused.ipa");
  const std::string host = "127.0.0.1:" + std::to_string(*port);
  Raw paused(*port);
  ASSERT_TRUE(paused.send("POST /api/drop?name=Paused.ipa HTTP/1.1\r\nHost: " + host + "\r\nX-Token: " + token +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                          body.substr(0, body.size() / 2)));
  const auto pausedAt = Clock::now();

  Raw slow(*port);
  auto started = Clock::now();
  std::thread trickle([&] {
    // Far longer than the head may take at this pace: only the server's cut ends the reading.
    std::string partial = "GET /api/state HTTP/1.1\r\nHost: " + host + "\r\nX-Padding: " + std::string(160, 'p');
    for (char c : partial) {
      if (!slow.send(std::string(1, c))) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  const std::string cut = slow.readAll();  // the server gives up on the head and closes
  auto waited = Clock::now() - started;
  trickle.join();
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 15s);
  EXPECT_EQ(cut.find("HTTP/1.1 200"), std::string::npos) << cut;

  std::this_thread::sleep_until(pausedAt + kPause);
  ASSERT_TRUE(paused.send(body.substr(body.size() / 2)));
  const std::string reply = paused.readAll();
  EXPECT_NE(reply.find(R"({"ok":true,"name":"Paused.ipa","error":""})"), std::string::npos) << reply;
  EXPECT_EQ(testing::fileBytes(app.outDir / "Paused.ipa").size(), body.size());
  server->shutdown(5s);
}

}  // namespace
}  // namespace kelvane::api
