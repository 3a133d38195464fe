// The accepted connections of the local HTTP server, read and written directly so that the
// server can bound a request's headers by one deadline and its body by a pause instead of
// one limit for every read. The socket is the listener library's own handle, as an integer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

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
// Ends both directions and closes the socket.
void closeConnection(std::intptr_t sock);

}  // namespace kelvane::platform
