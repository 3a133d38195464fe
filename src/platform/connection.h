// The accepted connections of the local HTTP server, read and written directly so that the
// server can bound a request's headers by one deadline and its body by a pause instead of
// one limit for every read. The socket is the listener library's own handle, as an integer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvane::platform {

enum class SocketWait { ready, timedOut, failed };
// Waits until the socket has something to read (or room to write), up to `limit`.
SocketWait waitSocket(std::intptr_t sock, bool forWrite, std::chrono::milliseconds limit);
// One recv or send; the number of bytes, 0 when the peer closed (recv), -1 on failure. Never
// raises a signal when the peer has gone.
std::int64_t socketRecv(std::intptr_t sock, char* buf, std::size_t n);
std::int64_t socketSend(std::intptr_t sock, const char* buf, std::size_t n);
// The numeric address and port of the peer (or of this end); empty and 0 when unknown.
void socketAddress(std::intptr_t sock, bool peer, std::string& ip, int& port);
// True when the peer has closed or reset the connection: the socket reads as ready and holds
// nothing to read. Nothing is taken from the socket, and bytes that wait there (a pipelined
// request) count as open. On Windows a read by another thread between its two looks can make
// a live connection look closed, so it is for a time when the socket's own thread does not
// read (a handler that has read its body).
bool peerClosed(std::intptr_t sock);
// Ends both directions and closes the socket.
void closeConnection(std::intptr_t sock);

// One socket of a wait on many: `readable` is set when it has something to read, or an error
// or hang-up that the next recv reports.
struct PolledSocket {
  std::intptr_t sock;
  bool readable = false;
};
// Waits until one of `socks` is readable, up to `limit`; false when the wait itself failed.
bool pollSockets(std::vector<PolledSocket>& socks, std::chrono::milliseconds limit);

// A socket that a waiting thread includes in pollSockets so that another thread can end its
// wait early (a pipe cannot be polled on Windows, a socket can on both systems).
class SocketWaker {
 public:
  SocketWaker();
  ~SocketWaker();
  SocketWaker(const SocketWaker&) = delete;
  SocketWaker& operator=(const SocketWaker&) = delete;
  bool valid() const { return recv_ >= 0; }
  std::intptr_t socket() const { return recv_; }
  void wake();
  // Takes the pending wake-ups, so the socket reads as idle again.
  void clear();

 private:
  std::intptr_t recv_ = -1;
  std::intptr_t send_ = -1;
};

}  // namespace kelvane::platform
