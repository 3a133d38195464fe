#include "names.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <openssl/sha.h>
#include <pcre2.h>

#include <charconv>
#include <memory>

#include "core/text.h"

namespace kelvane::library {
namespace {

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};

pcre2_code* compiled() {
  // Compiled once; PCRE2 code is safe to share between threads for matching.
  static std::unique_ptr<pcre2_code, CodeDeleter> code([] {
    int err = 0;
    PCRE2_SIZE offset = 0;
    const char* pattern = "[^\\p{L}\\p{N} ._-]+";
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP, &err,
                         &offset, nullptr);
  }());
  return code.get();
}

}  // namespace

std::string accountKey(std::string_view email) {
  std::string key = lowerUnicode(trimSpace(email));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  return hexLower(std::string_view(reinterpret_cast<const char*>(digest), 4));
}

std::string cleanName(std::string_view name) {
  // Invalid UTF-8 would make the matcher refuse the text; such bytes become U+FFFD and are
  // removed with the other symbols.
  std::string valid = encodeUTF8(decodeUTF8(name));
  std::string out(valid.size() + 1, '\0');
  PCRE2_SIZE outLen = out.size();
  int rc = pcre2_substitute(compiled(), reinterpret_cast<PCRE2_SPTR>(valid.data()), valid.size(), 0,
                            PCRE2_SUBSTITUTE_GLOBAL, nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(""), 0,
                            reinterpret_cast<PCRE2_UCHAR*>(out.data()), &outLen);
  if (rc < 0) return trimSpace(valid);
  out.resize(outLen);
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
