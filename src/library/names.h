// How library files are named: the cleaned app name, the App Store id and an 8-character
// owner key derived from the Apple ID's e-mail, so that a file tells whose it is without
// carrying the e-mail itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane::library {

// First 4 bytes of SHA-256 of the trimmed, lower-cased e-mail, in hexadecimal ("abc" → ba7816bf).
std::string accountKey(std::string_view email);
// Drops every run of characters that are not letters, digits, space, ".", "_" or "-"; trims.
std::string cleanName(std::string_view name);
// "<cleaned name>_<id>_<accountKey(email)>.ipa"
std::string ipaFileName(std::string_view name, std::int64_t id, std::string_view email);

// The parts of a library file name "<name>_<id>_<owner>.ipa"; id 0 and an empty owner when
// the name has another shape.
struct OwnerParts {
  std::string name;
  std::int64_t id = 0;
  std::string owner;
};
OwnerParts ownerParts(std::string_view fileName);
// True for an owner part of the current scheme: 8 lower-case hexadecimal characters.
bool isAccountKey(std::string_view owner);

}  // namespace kelvane::library
