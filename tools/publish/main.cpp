// kelvane-publish: for whoever runs the maker's service. It makes the signing key, prints the
// TLS key pin, signs the catalog and release documents, verifies envelopes, and lists what the
// program would drop or clean in a catalog before it is published. See docs/service.md.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "ipatool/release.h"
#include "core/files.h"
#include "core/settings.h"
#include "core/text.h"
#include "publish.h"
#include "service/service.h"

namespace {

using namespace kelvane;

// Upper bound on every file read through readInput: keys, certificates, catalog payloads and
// envelopes. Larger files are turned away by readFileLimited rather than loaded.
constexpr std::uintmax_t kMaxInput = 64 * 1024 * 1024;
// Upper bound for each executable hashed by release; fileDigest checks it as it reads, so the
// whole file is never held in memory.
constexpr std::uintmax_t kMaxExecutable = 1024ull * 1024 * 1024;

// Exits with 2 so a wrong command line can be told apart from a command that ran and failed, which
// exits with 1.
int usage() {
  std::cerr << "usage:\n"
               "  kelvane-publish keygen KEY.pem          new Ed25519 signing key (0600); prints the public key\n"
               "  kelvane-publish pin CERT.pem            SHA-256 of the certificate's public key\n"
               "  kelvane-publish sign KEY.pem PAYLOAD [--ipatool-pin TAG] [--ipatool-avoid LIST]\n"
               "                                          prints the signed envelope of the payload file; the\n"
               "                                          options set the catalog's ipatool release steering\n"
               "  kelvane-publish verify PUBHEX ENVELOPE  prints the payload when the signature holds\n"
               "  kelvane-publish check-catalog PAYLOAD   what the program would drop or clean\n"
               "  kelvane-publish release VERSION EXE [--linux LINUX_EXE]\n"
               "                                          prints the release payload for EXE (and the Linux build)\n";
  return 2;
}

// Returns 1 so each command can report and end in one statement, as in return failWith(...).
int failWith(const std::string& what) {
  std::cerr << "kelvane-publish: " << what << "\n";
  return 1;
}

Result<std::string> readInput(const std::string& path, std::uintmax_t limit = kMaxInput) {
  return readFileLimited(std::filesystem::path(path), limit);
}

// Turns 64 hex digits into 32 raw bytes, two digits per byte: "0aff…" gives 0x0a then 0xff. Any
// other length, or a pair sscanf cannot read, gives an empty string, which verify still hands to
// openEnvelope.
std::string rawKey(const std::string& hex) {
  std::string out;
  if (hex.size() != 64) return out;
  for (std::size_t i = 0; i < 64; i += 2) {
    unsigned v = 0;
    if (std::sscanf(hex.c_str() + i, "%2x", &v) != 1) return {};
    out.push_back(static_cast<char>(v));
  }
  return out;
}

// The public key is printed only after the private PEM has been written, so a printed key always
// has its private half on disk.
int keygen(const std::string& path) {
  std::error_code ec;
  // An existing file is never overwritten, because replacing a signing key would orphan every
  // envelope already signed with it.
  if (std::filesystem::exists(path, ec)) return failWith(path + " exists; refusing to replace a signing key");
  auto key = publish::newSigningKey();
  if (!key) return failWith(key.error().text());
  if (auto s = writeFileAtomic(path, key->privatePEM, kPrivateFile); !s) return failWith(s.error().text());
  std::cout << key->publicKeyHex << "\n";
  return 0;
}

int pin(const std::string& path) {
  auto pem = readInput(path);
  if (!pem) return failWith(pem.error().text());
  auto p = publish::certificatePin(*pem);
  if (!p) return failWith(p.error().text());
  std::cout << *p << "\n";
  return 0;
}

// The catalog payload with its "ipatool" object set from the command line, checked as the
// program reads it.
Result<std::string> steerCatalog(const std::string& payload, const std::optional<std::string>& pinTag,
                                 const std::optional<std::string>& avoidList) {
  // Parsing with exceptions off yields a discarded value on bad JSON instead of throwing, so bad
  // input becomes a plain error.
  auto doc = nlohmann::ordered_json::parse(payload, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("the payload is not a JSON object");
  ipatool::Steering st;
  if (pinTag) st.pin = *pinTag;
  if (avoidList) st.avoid = ipatool::splitVersions(*avoidList);
  // Replaces any "ipatool" object the payload already had. ordered_json keeps the other keys in
  // their file order, and a new key goes at the end.
  doc["ipatool"] = catalog::steeringJSON(st);
  std::string out = doc.dump();
  // The edited catalog is read back with the program's own decoder, so a steering the program
  // would reject fails here, before anything is signed.
  auto read = catalog::decodeRemoteCatalog(out);
  if (!read) return fail("the program would refuse this catalog: " + read.error().text());
  return out;
}

int sign(const std::string& keyPath, const std::string& payloadPath, const std::optional<std::string>& pinTag,
         const std::optional<std::string>& avoidList) {
  // Both files are read before either is checked, and a key error is reported ahead of a payload
  // error.
  auto key = readInput(keyPath);
  auto payload = readInput(payloadPath);
  if (!key) return failWith(key.error().text());
  if (!payload) return failWith(payload.error().text());
  if (pinTag || avoidList) {
    auto steered = steerCatalog(*payload, pinTag, avoidList);
    if (!steered) return failWith(steered.error().text());
    // From here the signed bytes are the compact dump, not the file as written, so the file's
    // whitespace and layout are lost.
    payload = std::move(*steered);
  }
  auto env = publish::signEnvelope(*key, *payload);
  if (!env) return failWith(env.error().text());
  // The envelope holds the payload in base64, about 4/3 of its size plus the signature. A payload
  // can fit the input bound and still produce an envelope the program will not read.
  if (env->size() > service::kMaxAnswer) return failWith("the envelope is larger than the 4 MiB the program reads");
  // No newline is added, so standard output is exactly the envelope bytes.
  std::cout << *env;
  return 0;
}

int verify(const std::string& pubHex, const std::string& envelopePath) {
  auto bytes = readInput(envelopePath);
  if (!bytes) return failWith(bytes.error().text());
  auto payload = service::openEnvelope(rawKey(pubHex), *bytes);
  if (!payload) return failWith(payload.error().text());
  std::cout << *payload;
  return 0;
}

// Prints one line per note from the review, then decodes the catalog as the program does and
// merges it over the built-in catalog. The final count is the number of apps the program would
// actually show.
int checkCatalog(const std::string& payloadPath) {
  auto bytes = readInput(payloadPath);
  if (!bytes) return failWith(bytes.error().text());
  auto rc = catalog::decodeRemoteCatalog(*bytes);
  if (!rc) return failWith(rc.error().text());
  auto notes = catalog::reviewRemoteCatalog(*rc, settings::kArtworkDomain);
  for (const auto& n : notes) std::cout << "entry " << n.index << " (id " << n.id << "): " << n.note << "\n";
  auto merged = catalog::mergeCatalog(catalog::builtinCatalog(), &*rc, settings::kArtworkDomain);
  std::cout << "at " << rc->At << ": " << rc->Apps.size() << " entries, " << notes.size()
            << " notes; the program shows " << merged.size() << " apps\n";
  return 0;
}

bool threeNumbers(const std::string& v) {
  int parts = 0;
  std::size_t digits = 0;
  for (char c : v + ".") {
    if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      ++digits;
    } else {
      return false;
    }
  }
  return parts == 3;
}

// SHA-256 of an executable in lower-case hex, read in pieces (executables run to tens of MiB).
Result<std::string> fileDigest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("no SHA-256");
  char buf[65536];
  std::uintmax_t total = 0;
  // A short final read sets failbit and ends the loop. gcount still counts those bytes, so the
  // last piece is added to the total and hashed before the loop stops.
  while (in) {
    in.read(buf, sizeof buf);
    total += static_cast<std::uintmax_t>(in.gcount());
    // The size is checked before the piece is hashed, so an oversized file fails without the
    // digest being finished.
    if (total > kMaxExecutable) return fail(path + " is larger than 1 GiB");
    EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(in.gcount()));
  }
  // Only badbit means a read error; eof together with failbit is the normal end of the file.
  if (in.bad()) return fail("cannot read " + path);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return fail("no SHA-256");
  return hexLower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// The Linux executable is optional: without its digest a Linux build only points to the site.
int release(const std::string& version, const std::string& exePath, const std::string& linuxPath) {
  if (!threeNumbers(version)) return failWith("the version must be three dot-separated numbers");
  auto windows = fileDigest(exePath);
  if (!windows) return failWith(windows.error().text());
  nlohmann::ordered_json doc{
      {"at", static_cast<std::int64_t>(std::time(nullptr))}, {"version", version}, {"windows_sha256", *windows}};
  if (!linuxPath.empty()) {
    auto linuxDigest = fileDigest(linuxPath);
    if (!linuxDigest) return failWith(linuxDigest.error().text());
    doc["linux_sha256"] = *linuxDigest;
  }
  std::cout << doc.dump() << "\n";
  return 0;
}

}  // namespace

// Each command needs its exact argument count; anything else falls through to usage. Only sign
// takes options, which come in flag-value pairs after KEY and PAYLOAD. A repeated flag keeps its
// last value.
int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "keygen") return keygen(a[1]);
  if (a.size() == 2 && a[0] == "pin") return pin(a[1]);
  if (a.size() >= 3 && a[0] == "sign") {
    std::optional<std::string> pinTag, avoidList;
    for (std::size_t i = 3; i < a.size(); i += 2) {
      // A flag with no value after it is a usage error.
      if (i + 1 >= a.size()) return usage();
      if (a[i] == "--ipatool-pin")
        pinTag = a[i + 1];
      else if (a[i] == "--ipatool-avoid")
        avoidList = a[i + 1];
      else
        return usage();
    }
    return sign(a[1], a[2], pinTag, avoidList);
  }
  if (a.size() == 3 && a[0] == "verify") return verify(a[1], a[2]);
  if (a.size() == 2 && a[0] == "check-catalog") return checkCatalog(a[1]);
  if (a.size() == 3 && a[0] == "release") return release(a[1], a[2], "");
  // --linux is accepted only as the fourth argument, after VERSION and EXE.
  if (a.size() == 5 && a[0] == "release" && a[3] == "--linux") return release(a[1], a[2], a[4]);
  return usage();
}
