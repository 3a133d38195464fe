// What the system says about reaching the internet: the user's configured proxy, the
// certificate store to trust, and numeric addresses.
#pragma once

#include <array>
#include <optional>
#include <string>

namespace kelvane::platform {

// The current user's proxy setting text (Windows: Internet Settings "ProxyServer" while
// "ProxyEnable" is set, read from HKEY_CURRENT_USER); empty when none, and on other systems.
std::string systemProxy();

// True where TLS must trust the system's certificate store rather than a CA file (Windows).
bool useNativeCertificates();

// A numeric IPv4 or IPv6 address as 16 bytes (IPv4 mapped as ::ffff:a.b.c.d); nothing for
// any other text, host names included.
std::optional<std::array<unsigned char, 16>> parseIPAddress(const std::string& text);

}  // namespace kelvane::platform
