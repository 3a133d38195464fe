// Where the usbmuxd daemon listens, and how to open a connection to it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.h"
#include "stream.h"

namespace kelvane::device {

struct Endpoint {
  bool unixSocket = false;
  std::string path;  // for a UNIX socket
  std::string host;  // for TCP
  std::string port;
  bool operator==(const Endpoint&) const = default;
};

// "UNIX:/path", "host:port" or "[v6]:port", as libusbmuxd clients read USBMUXD_SOCKET_ADDRESS.
std::optional<Endpoint> parseEndpoint(std::string_view text);

// USBMUXD_SOCKET_ADDRESS when set, else the system's daemon: TCP 127.0.0.1:27015 on Windows
// (Apple Mobile Device Service), the UNIX socket /var/run/usbmuxd elsewhere. Nothing when the
// variable is set but unreadable.
std::optional<Endpoint> usbmuxdEndpoint();

// Linux: the usbmuxd executable is installed (system folders or PATH). udev starts the daemon
// when an iPhone is plugged in and it may end when the phone is unplugged, so an installed
// daemon without a socket means "no iPhone", not "no daemon". Always false on Windows, where
// the daemon is a service that nothing starts on a plug.
bool usbmuxdInstalled();

// A connected stream (TCP_NODELAY for TCP), or the system's reason. Gives up when `c` ends.
// Reads and writes on it that fail or outlast their token's deadline fail with
// errors::deviceLink and a text that names the operation, the peer and the system's message
// ("read from 127.0.0.1:27015: Connection reset by peer"); a cancelled token's error passes
// as it is.
[[nodiscard]] Result<StreamPtr> dialEndpoint(const Endpoint& ep, const Cancel& c);

// How an endpoint is named in error texts: "127.0.0.1:27015" or the socket's path.
std::string endpointName(const Endpoint& ep);

// The error of a read or write on the device link (`what`: "read from", "write to") that the
// socket layer reports: cancellation passes through, everything else becomes errors::deviceLink.
Error linkError(std::string_view what, const std::string& peer, const Error& cause);

}  // namespace kelvane::device
