// httplib's server with read limits of its own. httplib applies one time limit to every read
// of a connection, headers and body alike, and never bounds how long the headers take as a
// whole. This server gives a request's line and headers one deadline from their first byte,
// so a client that trickles a header cannot hold a thread, and lets a body pause between
// pieces for much longer, so a large dropped file whose sender stalls for a while (a slow
// disk, a busy browser) still arrives.
#pragma once

#include <chrono>

#include <httplib.h>

namespace kelvane::api {

struct ReadLimits {
  std::chrono::milliseconds headers{10'000};  // request line and headers, in all
  std::chrono::milliseconds bodyPause{300'000};  // the longest wait for the next piece of a body
  std::chrono::milliseconds write{60'000};    // the longest wait for room to send the reply
};

class TimedServer : public httplib::Server {
 public:
  explicit TimedServer(ReadLimits limits = {}) : limits_(limits) {}

 private:
  bool process_and_close_socket(socket_t sock) override;
  ReadLimits limits_;
};

}  // namespace kelvane::api
