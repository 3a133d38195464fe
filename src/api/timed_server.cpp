#include "timed_server.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/connection.h"

namespace kelvane::api {
namespace {

using Clock = std::chrono::steady_clock;

// One request's view of a connection: reads are buffered as httplib reads headers a byte at
// a time, and the wait for data depends on whether the headers are complete.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(std::intptr_t sock, const ReadLimits& limits)
      : sock_(sock), limits_(limits), headerDeadline_(Clock::now() + limits.headers) {}

  // Called once httplib has parsed the headers: from here on only pauses count.
  void startBody() { inBody_ = true; }
  // The headers did not arrive in time. httplib then answers 400 and would keep the
  // connection for another request, whose headers the same client could trickle again.
  bool headersExpired() const { return expired_; }

  bool is_readable() const override {
    return bufferedBytes() > 0 || platform::waitSocket(sock_, false, readWait()) == platform::SocketWait::ready;
  }
  bool is_writable() const override {
    return platform::waitSocket(sock_, true, limits_.write) == platform::SocketWait::ready;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (bufferedBytes() == 0) {
      if (!is_readable()) {
        expired_ = !inBody_;
        return -1;
      }
      if (size >= buffer_.size()) return static_cast<ssize_t>(platform::socketRecv(sock_, ptr, size));
      auto got = platform::socketRecv(sock_, buffer_.data(), buffer_.size());
      if (got <= 0) return static_cast<ssize_t>(got);
      begin_ = 0;
      end_ = static_cast<std::size_t>(got);
    }
    std::size_t n = std::min(size, bufferedBytes());
    std::memcpy(ptr, buffer_.data() + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return static_cast<ssize_t>(platform::socketSend(sock_, ptr, size));
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    platform::socketAddress(sock_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    platform::socketAddress(sock_, false, ip, port);
  }
  socket_t socket() const override { return static_cast<socket_t>(sock_); }

 private:
  std::size_t bufferedBytes() const { return end_ - begin_; }
  std::chrono::milliseconds readWait() const {
    if (inBody_) return limits_.bodyPause;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(headerDeadline_ - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
  }

  std::intptr_t sock_;
  const ReadLimits& limits_;
  Clock::time_point headerDeadline_;
  bool inBody_ = false;
  bool expired_ = false;
  std::vector<char> buffer_ = std::vector<char>(4096);
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace

// The keep-alive loop of httplib's own connection handling, with ConnectionStream in place of
// its socket stream. Between requests the wait is cut into short slices so that a stopping
// server does not wait out an idle connection.
bool TimedServer::process_and_close_socket(socket_t sock) {
  const auto s = static_cast<std::intptr_t>(sock);
  const auto idle = std::chrono::seconds(keep_alive_timeout_sec_);
  bool ok = false;
  for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
    bool readable = false;
    for (auto until = Clock::now() + idle; svr_sock_ != INVALID_SOCKET && Clock::now() < until;) {
      auto w = platform::waitSocket(s, false, std::chrono::milliseconds(100));
      if (w == platform::SocketWait::failed) break;
      if (w == platform::SocketWait::ready) {
        readable = true;
        break;
      }
    }
    if (!readable) break;
    ConnectionStream strm(s, limits_);
    bool closed = false;
    ok = process_request(strm, left == 1, closed, [&strm](httplib::Request&) { strm.startBody(); });
    if (!ok || closed || strm.headersExpired()) break;
  }
  platform::closeConnection(s);
  return ok;
}

}  // namespace kelvane::api
