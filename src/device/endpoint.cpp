/*
 * Finds and names the usbmuxd endpoint: an address text parsed the way USBMUXD_SOCKET_ADDRESS is
 * read, else the platform default, plus the texts used in its errors.
 */
#include "endpoint.h"

#include "platform/platform.h"
#include "platform/process.h"

namespace kelvane::device {

std::optional<Endpoint> parseEndpoint(std::string_view text) {
  Endpoint ep;
  if (text.starts_with("UNIX:")) {
    ep.unixSocket = true;
    ep.path = std::string(text.substr(5));
    if (ep.path.empty()) return std::nullopt;
    return ep;
  }
  std::size_t colon;
  if (text.starts_with("[")) {
    std::size_t close = text.find(']');
    // The bracket must be followed by ':' and one more character: "[::1]:27015" gives host "::1",
    // "[::1]" fails here, and "[::1]:" fails at the empty port below.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    ep.host = std::string(text.substr(1, close - 1));
    colon = close + 1;
  } else {
    // The last colon splits, so only the final part of an unbracketed IPv6 text becomes the port.
    colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    ep.host = std::string(text.substr(0, colon));
  }
  ep.port = std::string(text.substr(colon + 1));
  // At most five digits keeps `port` below 100000, inside int; the range check then refuses "0"
  // and "65536".
  if (ep.host.empty() || ep.port.empty() || ep.port.size() > 5) return std::nullopt;
  int port = 0;
  for (char ch : ep.port) {
    if (ch < '0' || ch > '9') return std::nullopt;
    port = port * 10 + (ch - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return ep;
}

std::optional<Endpoint> usbmuxdEndpoint() {
  std::string env = platform::getEnv("USBMUXD_SOCKET_ADDRESS");
  // A set but unreadable variable yields nothing rather than the default.
  if (!env.empty()) return parseEndpoint(env);
  if (std::string_view(platform::name()) == "windows") return Endpoint{false, "", "127.0.0.1", "27015"};
  return Endpoint{true, "/var/run/usbmuxd", "", ""};
}

bool usbmuxdInstalled() {
  if constexpr (platform::kWindows) return false;
  return platform::systemProgram("usbmuxd").has_value() || platform::findOnPath("usbmuxd").has_value();
}

std::string endpointName(const Endpoint& ep) {
  if (ep.unixSocket) return ep.path;
  // A host containing a colon gets its brackets back, matching the form the parser accepts.
  if (ep.host.find(':') != std::string::npos) return "[" + ep.host + "]:" + ep.port;
  return ep.host + ":" + ep.port;
}

Error linkError(std::string_view what, const std::string& peer, const Error& cause) {
  if (cause.is(errors::cancelled)) return cause;
  std::string text = std::string(what) + " " + peer + ": ";
  // A token that ran out while we waited: the phone stopped answering.
  text += cause.is(errors::timedOut) ? "no answer in time" : cause.text();
  return Error::ofKind(errors::deviceLink, std::move(text), cause);
}

}  // namespace kelvane::device
