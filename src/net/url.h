// The parts of an absolute URL, as libcurl's URL parser reads them.
#pragma once

#include <optional>
#include <string>

namespace kelvane::net {

struct URLParts {
  std::string scheme;    // lower case
  std::string user;      // as written (percent-encoded), may be empty
  std::string password;  // as written, may be empty
  std::string host;      // IPv6 addresses without brackets
  std::string port;      // empty when the URL names none
};

// Nothing when the text is not an absolute URL with a host. Any scheme is accepted.
std::optional<URLParts> parseURL(const std::string& text);

// host:port with brackets around an IPv6 host.
std::string hostPort(const URLParts& u);

}  // namespace kelvane::net
