#include "names.h"

#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <iterator>

#include "core/text.h"

namespace kelvane::library {
namespace {

struct CodeRange {
  char32_t first;
  char32_t last;
};

// Ascending and apart, as scripts/name-chars.py writes them.
constexpr CodeRange kNameChars[] = {
#include "name_chars.inc"
};

bool keptInName(char32_t c) {
  auto after = std::upper_bound(std::begin(kNameChars), std::end(kNameChars), c,
                                [](char32_t v, const CodeRange& r) { return v < r.first; });
  return after != std::begin(kNameChars) && c <= std::prev(after)->last;
}

}  // namespace

std::string accountKey(std::string_view email) {
  std::string key = lowerUnicode(trimSpace(email));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  return hexLower(std::string_view(reinterpret_cast<const char*>(digest), 4));
}

std::string cleanName(std::string_view name) {
  // Invalid UTF-8 decodes to U+FFFD, which goes with the other symbols.
  std::string out;
  out.reserve(name.size());
  for (char32_t c : decodeUTF8(name))
    if (keptInName(c)) appendUTF8(out, c);
  return trimSpace(out);
}

std::string ipaFileName(std::string_view name, std::int64_t id, std::string_view email) {
  return cleanName(name) + "_" + std::to_string(id) + "_" + accountKey(email) + ".ipa";
}

OwnerParts ownerParts(std::string_view fileName) {
  // ^(.+)_(\d+)_(.+)\.ipa$ with greedy groups: the id is the last "_<digits>_" that leaves a
  // non-empty owner before ".ipa".
  OwnerParts none;
  if (!fileName.ends_with(".ipa")) return none;
  std::string_view stem = fileName.substr(0, fileName.size() - 4);
  for (std::size_t ownerSep = stem.rfind('_'); ownerSep != std::string_view::npos && ownerSep > 0;
       ownerSep = stem.rfind('_', ownerSep - 1)) {
    if (ownerSep + 1 >= stem.size()) continue;  // the owner may not be empty
    std::size_t idSep = stem.rfind('_', ownerSep - 1);
    if (idSep == std::string_view::npos || idSep == 0) continue;
    std::string_view digits = stem.substr(idSep + 1, ownerSep - idSep - 1);
    bool allDigits = !digits.empty();
    for (char c : digits) allDigits = allDigits && c >= '0' && c <= '9';
    if (!allDigits) continue;
    OwnerParts p;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), p.id);
    if (ec != std::errc()) p.id = 0;  // out of range: the name still has the shape
    p.name = std::string(stem.substr(0, idSep));
    p.owner = std::string(stem.substr(ownerSep + 1));
    return p;
  }
  return none;
}

bool isAccountKey(std::string_view owner) {
  if (owner.size() != 8) return false;
  for (char c : owner)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace kelvane::library
