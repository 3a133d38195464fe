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
Result<StreamPtr> dialEndpoint(const Endpoint& ep, const Cancel& c);

}  // namespace kelvane::device
