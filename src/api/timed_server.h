// httplib's server with connection handling of its own. httplib gives every accepted
// connection a worker thread for as long as it stays open and reads a request's line and
// headers without any bound, so idle or trickling connections from other local programs
// could take every worker and grow the process without limit. Here one thread waits on all
// connections that have no complete request yet and reads their request line and headers
// into a bounded buffer; a worker is taken only once a whole head has arrived, and given back
// when its request has been answered. A body may pause briefly between pieces; a handler that
// receives a large file (a drop from a slow disk or a busy browser) allows long pauses.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <httplib.h>

namespace kelvane::api {

struct ReadLimits {
  std::chrono::milliseconds headers{10'000};         // request line and headers, from their first byte
  std::chrono::milliseconds idle{5'000};             // a kept-alive connection without a new request
  std::chrono::milliseconds bodyPause{10'000};       // the longest wait for the next piece of a body
  std::chrono::milliseconds longBodyPause{300'000};  // the same once the handler allowed long pauses
  std::chrono::milliseconds write{60'000};           // the longest wait for room to send the reply
  std::size_t headBytes = 64 * 1024;                 // request line and headers together
  std::size_t headerLines = 100;
  std::size_t waitingConnections = 512;  // beyond this the longest idle connection is closed
  std::size_t workers = 32;
};

class TimedServer : public httplib::Server {
 public:
  explicit TimedServer(ReadLimits limits = {});
  ~TimedServer() override;
  TimedServer(const TimedServer&) = delete;
  TimedServer& operator=(const TimedServer&) = delete;

 private:
  class Hub;
  bool process_and_close_socket(socket_t sock) override;
  ReadLimits limits_;
  std::unique_ptr<Hub> hub_;
};

// What a handler may ask of the connection its request came on. Handlers run on the thread
// that serves the connection; called anywhere else these do nothing.
namespace connection {
// The body may pause for longBodyPause between pieces instead of bodyPause.
void allowLongPauses();
// The connection closes once the reply is sent; what is left of the body is never read.
void closeAfterReply();
// The connection's socket, for a handler that watches whether the client is still there;
// -1 off the connection's thread. The handler must not read or close it.
std::intptr_t socket();
}  // namespace connection

}  // namespace kelvane::api
