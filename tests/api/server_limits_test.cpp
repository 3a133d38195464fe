// What another local program can do to the running program's server: each case opens its
// connections while a stand-in for the page polls the state, and the process's memory and the
// page's answers are measured while it runs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "support/running_app.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Sock {
 public:
  explicit Sock(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{30, 0};  // only a hung server waits this long
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~Sock() { ::close(fd_); }
  Sock(const Sock&) = delete;
  Sock& operator=(const Sock&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Everything until the server closes; `closed` tells whether it did before the time-out.
  std::string readAll(bool& closed) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    closed = n == 0 || (n < 0 && errno == ECONNRESET);
    return out;
  }
  // Sends `piece` until the server stops taking bytes or `total` went; the bytes taken.
  std::size_t push(std::string_view piece, std::size_t total) {
    std::size_t sent = 0;
    while (sent < total && send(piece)) sent += piece.size();
    return sent;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// The process's resident memory, in KiB, from /proc.
long statusKiB(int pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::stol(line.substr(std::string(key).size() + 1));
  return -1;
}
// Starts a new peak: the kernel's high-water mark drops to the current size.
void resetPeak(int pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

class ServerLimits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app_ = new RunningApp(); }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(app_->started()) << app_->process->output(); }

  static std::string head(const std::string& requestLine, const std::string& extra = "") {
    return requestLine + "\r\nHost: 127.0.0.1:" + std::to_string(app_->page.port) + "\r\n" + extra + "\r\n";
  }
  static RunningApp* app_;
};
RunningApp* ServerLimits::app_ = nullptr;

// Each case runs while the page's stand-in asks for the state every 50 ms on a kept-alive
// connection. The server may not grow by 64 MiB for any case, and no state request may wait
// for a worker (starved workers made it wait 18–30 s; the program quits after 90 s without
// the page).
TEST_F(ServerLimits, FloodsAndRefusalsLeaveMemoryAndThePageAlone) {
  const int port = app_->page.port;
  const std::string token = app_->page.token;
  struct Case {
    const char* name;
    std::function<void()> run;
  } cases[] = {
      {"an unusual method with a large body",
       [&] {
         Sock quiet(port);
         ASSERT_TRUE(quiet.send(head("PRI /api/state HTTP/1.1", "Content-Length: 268435456\r\n")));
         bool closed = false;
         std::string reply = quiet.readAll(closed);
         EXPECT_TRUE(reply.starts_with("HTTP/1.1 405 ")) << reply;
         EXPECT_TRUE(closed);
         Sock loud(port);
         ASSERT_TRUE(loud.send(head("PRI /api/state HTTP/1.1", "Content-Length: 268435456\r\n")));
         EXPECT_LT(loud.push(std::string(1 << 20, 'b'), 256u << 20), 64u << 20) << "the body is not read";
       }},
      {"request heads without an end",
       [&] {
         std::vector<std::thread> floods;
         std::atomic<std::size_t> most{0};
         for (int i = 0; i < 4; ++i)
           floods.emplace_back([&] {
             Sock s(port);
             std::size_t taken = s.push("GET /" + std::string((1 << 20) - 5, 'a'), 126u << 20);
             most = std::max(most.load(), taken);
           });
         for (auto& t : floods) t.join();
         EXPECT_LT(most.load(), 64u << 20) << "the server stops reading at 64 KiB";
       }},
      {"more than 100 header lines",
       [&] {
         Sock s(port);
         std::string many;
         for (int i = 0; i < 101; ++i) many += "X-A" + std::to_string(i) + ": 1\r\n";
         ASSERT_TRUE(s.send(head("GET /api/state HTTP/1.1", "X-Token: " + token + "\r\n" + many)));
         bool closed = false;
         std::string reply = s.readAll(closed);
         EXPECT_TRUE(reply.starts_with("HTTP/1.1 431 ")) << reply;
         EXPECT_TRUE(closed);
       }},
      {"refused requests that declare a body",
       [&] {
         std::vector<std::unique_ptr<Sock>> socks;
         for (int i = 0; i < 40; ++i) {
           socks.push_back(std::make_unique<Sock>(port));
           std::string h = i % 2 ? "POST /api/state HTTP/1.1\r\nHost: example.com:" + std::to_string(port) +
                                       "\r\nX-Token: " + token + "\r\nContent-Length: 1000000\r\n\r\n"
                                 : head("POST /api/state HTTP/1.1", "Content-Length: 1000000\r\n");
           ASSERT_TRUE(socks.back()->send(h));
         }
         auto started = Clock::now();
         for (auto& s : socks) {
           bool closed = false;
           std::string reply = s->readAll(closed);
           EXPECT_TRUE(reply.starts_with("HTTP/1.1 403 ")) << reply;
           EXPECT_TRUE(closed) << "the connection ends with the refusal";
         }
         EXPECT_LT(Clock::now() - started, 20s) << "no refused request waits for its body";
       }},
      {"idle connections",
       [&] {
         std::vector<std::unique_ptr<Sock>> socks;
         for (int i = 0; i < 200; ++i) socks.push_back(std::make_unique<Sock>(port));
         std::this_thread::sleep_for(3s);  // the time the page's requests are measured in
       }},
      {"headers that trickle in",
       [&] {
         std::vector<std::unique_ptr<Sock>> socks;
         for (int i = 0; i < 64; ++i) socks.push_back(std::make_unique<Sock>(port));
         std::string h = head("GET /api/state HTTP/1.1");
         for (std::size_t i = 0; i < 15; ++i) {
           for (auto& s : socks) (void)s->send(std::string_view(h).substr(i, 1));
           std::this_thread::sleep_for(200ms);
         }
       }},
      {"another port in Host, two Host headers",
       [&] {
         std::string wrongPort = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port + 1) +
                                 "\r\nX-Token: " + token + "\r\n\r\n";
         std::string twice = head("GET /api/state HTTP/1.1",
                                  "Host: 127.0.0.1:" + std::to_string(port) + "\r\nX-Token: " + token + "\r\n");
         for (const auto& h : {wrongPort, twice}) {
           Sock s(port);
           ASSERT_TRUE(s.send(h));
           bool closed = false;
           std::string reply = s.readAll(closed);
           EXPECT_TRUE(reply.starts_with("HTTP/1.1 403 ")) << h;
           EXPECT_TRUE(closed);
         }
       }},
      {"Connection: close",
       [&] {
         Sock s(port);
         ASSERT_TRUE(s.send(head("GET /api/state HTTP/1.1", "X-Token: " + token + "\r\nConnection: close\r\n")));
         bool closed = false;
         std::string reply = s.readAll(closed);
         EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
         EXPECT_TRUE(closed);
       }},
  };

  const int pid = app_->process->pid();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetPeak(pid);
    long before = statusKiB(pid, "VmRSS:");
    std::atomic<bool> stop{false};
    std::vector<Clock::duration> waits;
    int failed = 0;
    std::thread page([&] {
      auto client = app_->client();
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);  // as a browser sends a request: no wait for an ACK between head and body
      // At least one poll per case, however quickly the case is over on a busy machine.
      while (!stop || waits.empty()) {
        auto started = Clock::now();
        auto res = client.Post("/api/state", httplib::Headers{{"X-Token", token}}, "{}", "application/json");
        waits.push_back(Clock::now() - started);
        if (!res || res->status != 200) ++failed;
        std::this_thread::sleep_for(50ms);
      }
    });
    c.run();
    stop = true;
    page.join();
    long peak = statusKiB(pid, "VmHWM:");
    std::sort(waits.begin(), waits.end());
    auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    ASSERT_FALSE(waits.empty());
    std::printf("%-45s peak %ld KiB (+%ld), state p50 %lld ms, p99 %lld ms, max %lld ms, %zu polls\n", c.name, peak,
                peak - before, static_cast<long long>(ms(waits[waits.size() / 2])),
                static_cast<long long>(ms(waits[waits.size() * 99 / 100])), static_cast<long long>(ms(waits.back())),
                waits.size());
    EXPECT_LT(peak - before, 64 * 1024) << "KiB";
    EXPECT_EQ(failed, 0);
    // A starved worker pool shows as seconds; an answer waits for no flood.
    EXPECT_LT(waits.back(), 5s);
  }
}

}  // namespace
}  // namespace kelvane
