#include "timed_server.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/mutex.h"
#include "platform/connection.h"

namespace kelvane::api {
namespace {

using Clock = std::chrono::steady_clock;

// One request's view of a connection: first the head that the waiting thread read, then the
// socket. Reads are buffered, as httplib reads a chunked body's lines a byte at a time.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(std::intptr_t sock, const ReadLimits& limits, std::string head)
      : sock_(sock), limits_(limits), buffer_(std::move(head)), end_(buffer_.size()) {}

  // Called once httplib has parsed the headers: from here on the body's pauses count.
  void startBody() { inBody_ = true; }
  void allowLongPauses() { longPauses_ = true; }
  void closeAfterReply() { close_ = true; }
  // A read failed or ran out of time, or a handler asked to close: the connection cannot carry
  // another request.
  bool mustClose() const { return close_; }
  // Bytes that arrived after this request (a pipelined next one).
  std::string leftover() const { return buffer_.substr(begin_, end_ - begin_); }

  bool is_readable() const override {
    return bufferedBytes() > 0 || platform::waitSocket(sock_, false, readWait()) == platform::SocketWait::ready;
  }
  bool is_writable() const override {
    return platform::waitSocket(sock_, true, limits_.write) == platform::SocketWait::ready;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (bufferedBytes() == 0) {
      if (!is_readable()) {
        close_ = true;
        return -1;
      }
      if (buffer_.size() < kPiece) buffer_.resize(kPiece);
      if (size >= buffer_.size()) return received(platform::socketRecv(sock_, ptr, size));
      auto got = received(platform::socketRecv(sock_, buffer_.data(), buffer_.size()));
      if (got <= 0) return got;
      begin_ = 0;
      end_ = static_cast<std::size_t>(got);
    }
    std::size_t n = std::min(size, bufferedBytes());
    std::memcpy(ptr, buffer_.data() + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) {
      close_ = true;
      return -1;
    }
    auto sent = platform::socketSend(sock_, ptr, size);
    if (sent < 0) close_ = true;
    return static_cast<ssize_t>(sent);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    platform::socketAddress(sock_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    platform::socketAddress(sock_, false, ip, port);
  }
  socket_t socket() const override { return static_cast<socket_t>(sock_); }

 private:
  static constexpr std::size_t kPiece = 16 * 1024;

  std::size_t bufferedBytes() const { return end_ - begin_; }
  ssize_t received(std::int64_t got) {
    if (got <= 0) close_ = true;
    return static_cast<ssize_t>(got);
  }
  // The head is complete before httplib reads it, so only a body waits on the socket.
  std::chrono::milliseconds readWait() const {
    if (!inBody_) return std::chrono::milliseconds(0);
    return longPauses_ ? limits_.longBodyPause : limits_.bodyPause;
  }

  std::intptr_t sock_;
  const ReadLimits& limits_;
  std::string buffer_;
  std::size_t begin_ = 0;
  std::size_t end_;
  bool inBody_ = false;
  bool longPauses_ = false;
  bool close_ = false;
};

thread_local ConnectionStream* currentStream = nullptr;

// A short plain-text reply from the server itself; sent only when the socket has room at once,
// as nothing here may wait on a client that does not read.
void replyAndClose(std::intptr_t sock, int status, std::string_view reason, std::string_view body) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
                     "Content-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
  if (platform::waitSocket(sock, true, std::chrono::milliseconds(0)) == platform::SocketWait::ready)
    (void)platform::socketSend(sock, text.data(), text.size());
  platform::closeConnection(sock);
}

}  // namespace

namespace connection {
void allowLongPauses() {
  if (currentStream) currentStream->allowLongPauses();
}
void closeAfterReply() {
  if (currentStream) currentStream->closeAfterReply();
}
std::intptr_t socket() { return currentStream ? static_cast<std::intptr_t>(currentStream->socket()) : -1; }
}  // namespace connection

class TimedServer::Hub {
 public:
  Hub(TimedServer& server, const ReadLimits& limits) : server_(server), limits_(limits) {}
  ~Hub() { stop(); }

  void start() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (running_) return;
    running_ = true;
    stopping_ = false;
    poller_ = std::thread([this] { pollLoop(); });
    for (std::size_t i = 0; i < limits_.workers; ++i) workers_.emplace_back([this] { workLoop(); });
  }

  // Closes every connection that waits and waits for the requests being answered.
  void stop() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (!running_) return;
      stopping_ = true;
    }
    waker_.wake();
    readyCv_.notify_all();
    if (poller_.joinable()) poller_.join();
    for (auto& w : workers_)
      if (w.joinable()) w.join();
    workers_.clear();
    MutexLock lock(mu_);
    for (auto& w : incoming_) platform::closeConnection(w.sock);
    for (auto& w : ready_) platform::closeConnection(w.sock);
    incoming_.clear();
    ready_.clear();
    running_ = false;
  }

  void add(std::intptr_t sock) {
    auto now = Clock::now();
    hand(Waiting{.sock = sock, .bytes = {}, .since = now, .started = now});
  }

 private:
  // A connection without a complete request, as the waiting thread holds it.
  struct Waiting {
    std::intptr_t sock = -1;
    std::string bytes;          // what has arrived of the head (and maybe more)
    Clock::time_point since;    // when it began to wait for a request
    Clock::time_point started;  // when the head's first byte came
    std::size_t scanned = 0;    // bytes already searched for the head's end
    std::size_t lines = 0;      // line ends among them
    std::size_t served = 0;     // requests answered on this connection
  };

  enum class Head { partial, complete, tooLarge };

  void hand(Waiting w) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (stopping_ || !running_) {
        platform::closeConnection(w.sock);
        return;
      }
      incoming_.push_back(std::move(w));
    }
    waker_.wake();
  }

  // Looks only at bytes not searched before, so a head that trickles in costs linear time.
  Head headState(Waiting& w) const {
    std::size_t from = w.scanned >= 2 ? w.scanned - 2 : 0;
    auto end = w.bytes.find("\n\r\n", from);
    std::size_t upto = end == std::string::npos ? w.bytes.size() : end + 3;
    w.lines += static_cast<std::size_t>(
        std::count(w.bytes.begin() + static_cast<std::ptrdiff_t>(w.scanned),
                   w.bytes.begin() + static_cast<std::ptrdiff_t>(std::max(upto, w.scanned)), '\n'));
    w.scanned = std::max(upto, w.scanned);
    // The request line, the header lines and the empty line that ends them.
    if (upto > limits_.headBytes || w.lines > limits_.headerLines + 2) return Head::tooLarge;
    return end == std::string::npos ? Head::partial : Head::complete;
  }

  void toWorkers(Waiting w) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      ready_.push_back(std::move(w));
    }
    readyCv_.notify_one();
  }

  // Sorts a connection that has new bytes: a whole head goes to the workers, too large a one
  // is refused; false when it left the waiting set.
  bool sort(Waiting& w) {
    switch (headState(w)) {
      case Head::partial: return true;
      case Head::complete: toWorkers(std::move(w)); return false;
      case Head::tooLarge:
        replyAndClose(w.sock, 431, "Request Header Fields Too Large", "request headers too large\n");
        return false;
    }
    return false;
  }

  void pollLoop() {
    std::vector<Waiting> waiting;
    std::vector<platform::PolledSocket> socks;
    std::vector<char> piece(16 * 1024);
    for (;;) {
      std::vector<Waiting> arrived;
      waker_.clear();  // before taking the arrivals, so a later wake-up is never lost
      {
        MutexLock lock(mu_);
        if (stopping_) break;
        arrived.swap(incoming_);
      }
      for (auto& w : arrived) {
        // A kept-alive connection may bring the next request along.
        if (w.bytes.empty() || sort(w)) waiting.push_back(std::move(w));
      }
      // Too many waiting: the ones idle longest go first, then those that started a head
      // longest ago.
      if (waiting.size() > limits_.waitingConnections) {
        std::stable_sort(waiting.begin(), waiting.end(), [](const Waiting& a, const Waiting& b) {
          if (a.bytes.empty() != b.bytes.empty()) return a.bytes.empty();
          return (a.bytes.empty() ? a.since : a.started) < (b.bytes.empty() ? b.since : b.started);
        });
        std::size_t excess = waiting.size() - limits_.waitingConnections;
        for (std::size_t i = 0; i < excess; ++i) platform::closeConnection(waiting[i].sock);
        waiting.erase(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(excess));
      }

      auto now = Clock::now();
      auto wait = std::chrono::milliseconds(1000);
      std::erase_if(waiting, [&](Waiting& w) {
        auto deadline = w.bytes.empty() ? w.since + limits_.idle : w.started + limits_.headers;
        if (now >= deadline) {
          if (w.bytes.empty())
            platform::closeConnection(w.sock);
          else
            replyAndClose(w.sock, 408, "Request Timeout", "request timeout\n");
          return true;
        }
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
        wait = std::min(wait, left);
        return false;
      });

      socks.clear();
      socks.push_back({waker_.socket()});
      for (auto& w : waiting) socks.push_back({w.sock});
      if (!platform::pollSockets(socks, wait)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      std::vector<Waiting> still;
      still.reserve(waiting.size());
      for (std::size_t i = 0; i < waiting.size(); ++i) {
        Waiting& w = waiting[i];
        if (!socks[i + 1].readable) {
          still.push_back(std::move(w));
          continue;
        }
        auto got = platform::socketRecv(w.sock, piece.data(), piece.size());
        if (got <= 0) {
          platform::closeConnection(w.sock);
          continue;
        }
        if (w.bytes.empty()) w.started = Clock::now();
        w.bytes.append(piece.data(), static_cast<std::size_t>(got));
        if (sort(w)) still.push_back(std::move(w));
      }
      waiting.swap(still);
    }
    for (auto& w : waiting) platform::closeConnection(w.sock);
  }

  void workLoop() {
    for (;;) {
      Waiting w;
      {
        MutexLock lock(mu_);
        readyCv_.wait(lock, [&]() REQUIRES(mu_) { return stopping_ || !ready_.empty(); });
        if (stopping_) return;
        w = std::move(ready_.front());
        ready_.pop_front();
      }
      serve(std::move(w));
    }
  }

  void serve(Waiting w) {
    // Only the page's two methods are served; any other is refused before httplib would read
    // its body into memory.
    std::string_view head(w.bytes);
    std::string_view method = head.substr(0, head.find(' '));
    if (method != "GET" && method != "POST") return replyAndClose(w.sock, 405, "Method Not Allowed", "method\n");

    ConnectionStream strm(w.sock, limits_, std::move(w.bytes));
    bool last = w.served + 1 >= server_.keep_alive_max_count_;
    bool closed = false;
    currentStream = &strm;
    bool ok = server_.process_request(strm, last, closed, [&strm](httplib::Request&) { strm.startBody(); });
    currentStream = nullptr;
    if (!ok || closed || last || strm.mustClose()) return platform::closeConnection(w.sock);
    auto now = Clock::now();
    hand(Waiting{.sock = w.sock, .bytes = strm.leftover(), .since = now, .started = now, .served = w.served + 1});
  }

  TimedServer& server_;
  const ReadLimits& limits_;
  platform::SocketWaker waker_;
  Mutex mu_;
  bool running_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  // New and kept-alive connections, for the waiting thread.
  std::vector<Waiting> incoming_ GUARDED_BY(mu_);
  std::deque<Waiting> ready_ GUARDED_BY(mu_);  // connections whose head has arrived, for the workers
  CondVar readyCv_;
  // Started under mu_ by start(), joined by stop() without it.
  std::thread poller_;
  std::vector<std::thread> workers_;
};

namespace {
// httplib hands each accepted connection to its task queue; this one passes it on at once to
// the waiting thread, and stopping the server stops the hub.
class HandOver final : public httplib::TaskQueue {
 public:
  explicit HandOver(std::function<void()> stop) : stop_(std::move(stop)) {}
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { stop_(); }

 private:
  std::function<void()> stop_;
};
}  // namespace

TimedServer::TimedServer(ReadLimits limits) : limits_(limits), hub_(std::make_unique<Hub>(*this, limits_)) {
  new_task_queue = [this] {
    hub_->start();
    return new HandOver([this] { hub_->stop(); });
  };
}

TimedServer::~TimedServer() { hub_->stop(); }

bool TimedServer::process_and_close_socket(socket_t sock) {
  hub_->add(static_cast<std::intptr_t>(sock));
  return true;
}

}  // namespace kelvane::api
