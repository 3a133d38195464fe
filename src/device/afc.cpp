/*
 * Speaks AFC over a caller's stream. Each request is one packet: a 40-byte header (magic, whole
 * length, header length, running packet number, operation) followed by header payload and data,
 * and each is answered by one packet read before the next request goes out. An upload opens the
 * file, writes it chunk by chunk with a status after each, and closes it. The packet number and
 * the two reused buffers live in the client, so calls on one client must not overlap.
 */
#include "afc.h"

#include <chrono>
#include <cstring>

namespace kelvane::device {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kOpStatus = 1;
constexpr std::uint64_t kOpRemovePath = 8;
constexpr std::uint64_t kOpMakeDir = 9;
constexpr std::uint64_t kOpFileOpen = 13;
constexpr std::uint64_t kOpFileOpenResult = 14;
constexpr std::uint64_t kOpFileWrite = 16;
constexpr std::uint64_t kOpFileClose = 20;
constexpr std::uint64_t kModeWriteCreateTruncate = 3;

void putLE(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint64_t getLE(std::string_view in) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[i]);
  return v;
}

std::string pathPayload(std::string_view path) {
  std::string p(path);
  p.push_back('\0');
  return p;
}

std::string hex(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

Error afcError(std::uint64_t code) { return Error::withPayload("afc error " + std::to_string(code), AfcError{code}); }

Status AfcClient::send(std::uint64_t op, std::string_view header, std::string_view data, const Cancel& c) {
  // Header and payload in one write: a separate write per part costs a round trip per chunk.
  std::string& packet = packet_;
  packet.clear();  // keeps its capacity: one chunk-sized buffer for the whole upload
  packet += "CFA6LPAA";
  // Whole length, then header length: writing a full chunk with its 8-byte handle gives
  // 40+8+524288 = 524336 and 48.
  putLE(packet, 40 + header.size() + data.size());
  putLE(packet, 40 + header.size());
  putLE(packet, packetNumber_++);
  putLE(packet, op);
  packet += header;
  packet += data;
  return conn_.writeAll(packet, c.withTimeout(30s));
}

Result<AfcClient::Packet> AfcClient::recv(const Cancel& c) {
  Cancel limit = c.withTimeout(30s);
  char header[40];
  if (auto st = readExact(conn_, header, sizeof header, limit); !st) return fail(st.error());
  if (std::memcmp(header, "CFA6LPAA", 8) != 0) return fail("afc: bad magic");
  std::uint64_t entire = getLE(std::string_view(header + 8, 8));
  // Unsigned subtraction: an announced length below 40 wraps to a huge value and is refused along
  // with the over-limit ones, so the body is always 0 to kAfcMaxPacket-40 bytes.
  if (entire - 40 > kAfcMaxPacket - 40) return fail("afc: bad length " + std::to_string(entire));
  Packet p;
  p.op = getLE(std::string_view(header + 32, 8));
  auto body = readBody(conn_, static_cast<std::size_t>(entire - 40), limit);
  if (!body) return fail(body.error());
  p.payload = std::move(*body);
  return p;
}

Status AfcClient::expectStatus(const Cancel& c) {
  auto p = recv(c);
  if (!p) return fail(p.error());
  // Only a status packet with code zero counts as success; any other operation in reply is an
  // error naming it in hex.
  if (p->op == kOpStatus && p->payload.size() >= 8) {
    std::uint64_t code = getLE(p->payload);
    if (code == 0) return {};
    return fail(afcError(code));
  }
  return fail("afc: unexpected op 0x" + hex(p->op));
}

Status AfcClient::mkdir(std::string_view path, const Cancel& c) {
  if (auto st = send(kOpMakeDir, pathPayload(path), {}, c); !st) return st;
  return expectStatus(c);
}

Status AfcClient::remove(std::string_view path, const Cancel& c) {
  if (auto st = send(kOpRemovePath, pathPayload(path), {}, c); !st) return st;
  return expectStatus(c);
}

Status AfcClient::upload(const UploadSource& source, std::uint64_t total, std::string_view path,
                         const UploadProgress& progress, const Cancel& c) {
  std::string open;
  putLE(open, kModeWriteCreateTruncate);
  open += pathPayload(path);
  if (auto st = send(kOpFileOpen, open, {}, c); !st) return st;
  auto reply = recv(c);
  if (!reply) return fail(reply.error());
  // A status packet in place of the open result means the phone refused the open, whatever its
  // code.
  if (reply->op == kOpStatus && reply->payload.size() >= 8)
    return fail("afc open error " + std::to_string(getLE(reply->payload)));
  if (reply->op != kOpFileOpenResult || reply->payload.size() < 8)
    return fail("afc: unexpected open reply 0x" + hex(reply->op));
  // The first eight bytes of the result are the file handle, sent as header payload on every write
  // and on the close.
  const std::string handle = reply->payload.substr(0, 8);

  buffer_.resize(kAfcChunk);
  std::uint64_t written = 0;
  for (;;) {
    bool eof = false;
    // The source may set eof together with its last bytes, so those are written before the close.
    auto n = source(buffer_.data(), buffer_.size(), eof);
    if (!n) return fail(n.error());
    if (*n > 0) {
      if (auto st = send(kOpFileWrite, handle, std::string_view(buffer_.data(), *n), c); !st) return st;
      if (auto st = expectStatus(c); !st) return st;
      written += *n;
      if (progress) progress(written, total);
    }
    if (eof) {
      if (auto st = send(kOpFileClose, handle, {}, c); !st) return st;
      return expectStatus(c);
    }
  }
}

}  // namespace kelvane::device
