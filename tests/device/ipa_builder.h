// Small IPA files for install tests: an app bundle with Info.plist, optionally SINF,
// purchase record and artwork, and an executable of a chosen size (stored, so that a large
// package is written quickly and still has to travel whole).
#pragma once

#include <zip.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/sha.h>

#include "platform/platform.h"

namespace kelvane::testing {

// Describes one test package; the defaults give a minimal app bundle, and each optional string
// that is left empty leaves its archive entry or plist key out of the package.
struct IpaContents {
  std::string bundle = "com.example.app";
  std::string name = "Example";
  std::string version = "1.0";
  std::string minIOS;   // MinimumOSVersion; empty: none
  std::string sinf;     // empty: none
  std::string itunes;   // purchase record bytes; empty: none
  std::string artwork;  // iTunesArtwork bytes; empty: none
  // Size in bytes of the executable entry; the default is 65,536 bytes.
  std::size_t binarySize = 64 * 1024;
};

// The body is pasted in verbatim with no escaping, so keys and values handed in must already be
// valid XML text.
inline std::string xmlPlist(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)" + body + "</dict></plist>";
}

// Puts the account under downloadInfo → accountInfo → AppleID, next to a fixed itemId of 42.
inline std::string purchaseRecord(const std::string& appleID) {
  return xmlPlist(
      "<key>com.apple.iTunesStore.downloadInfo</key><dict><key>accountInfo</key><dict><key>AppleID</key><string>" +
      appleID + "</string></dict></dict><key>itemId</key><integer>42</integer>");
}

inline void writeIpa(const std::filesystem::path& path, const IpaContents& contents) {
  const std::string info = xmlPlist(
      "<key>CFBundleIdentifier</key><string>" + contents.bundle + "</string><key>CFBundleDisplayName</key><string>" +
      contents.name + "</string><key>CFBundleShortVersionString</key><string>" + contents.version +
      "</string><key>CFBundleExecutable</key><string>App</string>" +
      (contents.minIOS.empty() ? std::string()
                               : "<key>MinimumOSVersion</key><string>" + contents.minIOS + "</string>"));
  // The executable is filled with pseudo-random 64-bit words, which deflate would not shrink, so
  // the package is as big as binarySize asks.
  std::string binary(contents.binarySize, '\0');
  // Seeding with the size makes the executable's bytes the same on every call with the same size.
  std::mt19937_64 rng(contents.binarySize);
  // Only whole 8-byte words are filled, so any tail stays zero; for example, a size of 20 gets two
  // words and four zero bytes.
  for (std::size_t i = 0; i + 8 <= binary.size(); i += 8) {
    std::uint64_t v = rng();
    std::memcpy(binary.data() + i, &v, 8);
  }
  // The entries hold pointers rather than copies, because libzip reads these buffers only at
  // zip_close; info, binary and contents must therefore stay alive until the close below.
  std::vector<std::pair<std::string, const std::string*>> entries{{"Payload/App.app/Info.plist", &info},
                                                                  {"Payload/App.app/App", &binary}};
  if (!contents.sinf.empty()) entries.push_back({"Payload/App.app/SC_Info/App.sinf", &contents.sinf});
  if (!contents.itunes.empty()) entries.push_back({"iTunesMetadata.plist", &contents.itunes});
  if (!contents.artwork.empty()) entries.push_back({"iTunesArtwork", &contents.artwork});
  int err = 0;
  zip_t* z = zip_open(kelvane::platform::utf8(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);  // libzip takes UTF-8
  if (!z) throw std::runtime_error("zip_open");
  for (const auto& [name, data] : entries) {
    zip_source_t* s = zip_source_buffer(z, data->data(), data->size(), 0);
    zip_int64_t i = zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (i < 0) throw std::runtime_error("zip_file_add");
    // Only the executable is stored uncompressed; matching by address picks it out without
    // comparing entry names.
    if (data == &binary) zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close");
}

inline std::string fileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns the SHA-256 digest as 64 lowercase hex characters, high nibble first; for example, a
// digest byte 0x3c becomes "3c".
inline std::string sha256Hex(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

}  // namespace kelvane::testing
