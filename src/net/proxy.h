// Which proxy a request takes, decided anew for every request: HTTPS_PROXY (or https_proxy),
// else the user's system setting, and only while that proxy accepts a TCP connection within
// half a second. A configured proxy that is not running (a switched-off VPN client) is thereby
// ignored instead of breaking every request. Loopback hosts never go through a proxy.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kelvane::net {

inline constexpr std::chrono::milliseconds kProxyProbe{500};

// A setting text ("host:port", "http://host:port", or "http=a:1;https=b:2;socks=c:3") as
// a proxy URL; empty when it names none.
std::string proxyURL(std::string_view setting);

// The URL of the configured proxy when it accepted a test connection just now, else empty.
std::string liveProxy(std::chrono::milliseconds probe = kProxyProbe);

// The proxy function of the program's HTTP clients: a proxy URL, or nothing for a direct
// request. Fails only when the live proxy's URL cannot be read back.
[[nodiscard]] Result<std::optional<std::string>> proxyFor(const std::string& requestURL);

// "localhost" or a loopback address (127.0.0.0/8, ::1).
bool isLoopbackHost(std::string_view host);

// Makes the default HTTP client choose its proxy by proxyFor.
void installProxyRule();

}  // namespace kelvane::net
