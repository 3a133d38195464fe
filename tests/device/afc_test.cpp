// The AFC client against a phone double that parses every packet it receives.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>

#include "device/afc.h"

namespace kelvane::device {
namespace {

// Encodes v as eight little-endian bytes, the width of every AFC header field used here.
std::string le(std::uint64_t v) {
  std::string s;
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}
// Reads the first eight bytes of s as a little-endian number; s must hold at least eight bytes.
std::uint64_t fromLE(std::string_view s) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[i]);
  return v;
}
// Builds a reply packet: magic, total length, header length, packet number 0 and op, then the
// payload. A non-zero entireOverride forges the total length; for example, 39 declares less than
// the 40-byte header.
std::string packet(std::uint64_t op, std::string_view payload, std::uint64_t entireOverride = 0) {
  std::string p =
      "CFA6LPAA" + le(entireOverride ? entireOverride : 40 + payload.size()) + le(40 + payload.size()) + le(0) + le(op);
  return p + std::string(payload);
}

// Behaves like the phone's AFC service: answers each request, keeps uploaded files, and
// records the packet numbers it saw.
class FakePhone : public Stream {
 public:
  // Hands out queued replies in pieces of at most n bytes. With none left it returns 0, which the
  // client reports as unexpected EOF.
  Result<std::size_t> readSome(char* buf, std::size_t n, const Cancel&) override {
    if (replies.empty()) return std::size_t{0};
    std::string& front = replies.front();
    std::size_t k = std::min(n, front.size());
    std::memcpy(buf, front.data(), k);
    front.erase(0, k);
    if (front.empty()) replies.pop_front();
    return k;
  }
  Status writeAll(std::string_view bytes, const Cancel&) override {
    pending += bytes;
    // Buffers writes until a whole packet, as long as its total length says, has arrived. It then
    // splits the packet at offset 40 and at its header length into header and data.
    while (pending.size() >= 40) {
      std::uint64_t entire = fromLE(std::string_view(pending).substr(8, 8));
      std::uint64_t thisLen = fromLE(std::string_view(pending).substr(16, 8));
      if (pending.size() < entire) break;
      numbers.push_back(fromLE(std::string_view(pending).substr(24, 8)));
      std::uint64_t op = fromLE(std::string_view(pending).substr(32, 8));
      std::string header = pending.substr(40, thisLen - 40);
      std::string data = pending.substr(thisLen, entire - thisLen);
      pending.erase(0, entire);
      handle(op, header, data);
    }
    return {};
  }
  void close() override {}

  void handle(std::uint64_t op, const std::string& header, const std::string& data) {
    ops.push_back(op);
    // A scripted reply answers the next request, whatever it is, which lets a test feed a single
    // malformed reply.
    if (!scripted.empty()) {
      replies.push_back(scripted.front());
      scripted.pop_front();
      return;
    }
    switch (op) {
      case 9:  // make directory: exists already
        replies.push_back(packet(1, le(dirs.insert(header).second ? 0 : 16)));
        break;
      case 13:
        // Takes the path from the open header by skipping its first eight bytes and its last byte;
        // opening empties the stored file.
        openPath = header.substr(8, header.size() - 9);
        files[openPath].clear();
        replies.push_back(packet(14, le(7)));
        break;
      case 16:
        EXPECT_EQ(fromLE(header), 7u);
        writes.push_back(data.size());
        files[openPath] += data;
        replies.push_back(packet(1, le(0)));
        break;
      default: replies.push_back(packet(1, le(0)));
    }
  }

  std::deque<std::string> replies, scripted;
  std::string pending, openPath;
  std::vector<std::uint64_t> numbers, ops;
  std::vector<std::size_t> writes;
  std::set<std::string> dirs;
  std::map<std::string, std::string> files;
};

// Reads content by reference, so content must outlive the upload. The offset is shared, so copies
// of the source continue where another stopped. eof turns true with the last byte, or at once for
// empty content.
UploadSource fromString(const std::string& content) {
  auto pos = std::make_shared<std::size_t>(0);
  return [&content, pos](char* buf, std::size_t n, bool& eof) -> Result<std::size_t> {
    std::size_t k = std::min(n, content.size() - *pos);
    std::memcpy(buf, content.data() + *pos, k);
    *pos += k;
    eof = *pos == content.size();
    return k;
  };
}

TEST(Afc, UploadStreamsChunksWithProgressAndCountsPackets) {
  FakePhone phone;
  AfcClient afc(phone);
  Cancel c;
  ASSERT_TRUE(afc.mkdir("PublicStaging", c));
  auto again = afc.mkdir("PublicStaging", c);
  ASSERT_FALSE(again);
  ASSERT_NE(again.error().find<AfcError>(), nullptr);
  EXPECT_EQ(again.error().find<AfcError>()->code, 16u);
  EXPECT_EQ(again.error().text(), "afc error 16");

  // 1048577 bytes, one past 1 MiB, go out as two 524288-byte writes and one single-byte write. The
  // last byte differs from the rest, so a misplaced tail would show.
  std::string content(1048577, 'q');
  content[1048576] = 'z';
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  ASSERT_TRUE(afc.upload(
      fromString(content), content.size(), "PublicStaging/app.ipa",
      [&](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); }, c));
  EXPECT_EQ(phone.files["PublicStaging/app.ipa"], content);
  EXPECT_EQ(phone.writes, (std::vector<std::size_t>{524288, 524288, 1}));
  EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                       {524288, 1048577}, {1048576, 1048577}, {1048577, 1048577}}));
  // Packet numbers run from 0 upward by one over every request of this client, the two mkdir calls
  // included.
  for (std::size_t i = 0; i < phone.numbers.size(); ++i) EXPECT_EQ(phone.numbers[i], i);

  phone.ops.clear();
  std::string empty;
  ASSERT_TRUE(afc.upload(fromString(empty), 0, "PublicStaging/empty.ipa", nullptr, c));
  // An empty upload opens the file and sends op 20, with no write packet in between.
  EXPECT_EQ(phone.ops, (std::vector<std::uint64_t>{13, 20}));
}

TEST(Afc, BrokenRepliesAreProtocolErrors) {
  struct Case {
    std::string reply;
    std::string error;
  } cases[] = {
      {"CFA6LPAB" + std::string(32, '\0'), "afc: bad magic"},
      {packet(1, "", 39), "afc: bad length 39"},
      {packet(1, "", 67108865), "afc: bad length 67108865"},
      {packet(1, ""), "afc: unexpected op 0x1"},
      {packet(0x1f, le(0)), "afc: unexpected op 0x1f"},
      {packet(1, le(8)), "afc error 8"},
      {packet(1, "", 100), "unexpected EOF"},
  };
  // Each case answers the remove request with one broken packet; 67108865 is one byte past 64 MiB.
  for (const auto& k : cases) {
    FakePhone phone;
    phone.scripted.push_back(k.reply);
    AfcClient afc(phone);
    auto st = afc.remove("x", Cancel());
    ASSERT_FALSE(st) << k.error;
    EXPECT_EQ(st.error().text(), k.error);
  }
}

TEST(Afc, OpenRefusals) {
  struct Case {
    std::string reply;
    std::string error;
  } cases[] = {
      {packet(1, le(18)), "afc open error 18"},
      {packet(14, "abc"), "afc: unexpected open reply 0xe"},
      {packet(5, le(1)), "afc: unexpected open reply 0x5"},
  };
  for (const auto& k : cases) {
    FakePhone phone;
    phone.scripted.push_back(k.reply);
    AfcClient afc(phone);
    std::string content = "data";
    auto st = afc.upload(fromString(content), 4, "x", nullptr, Cancel());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), k.error);
    EXPECT_EQ(phone.ops, std::vector<std::uint64_t>{13}) << "nothing is written after a refused open";
  }
}

}  // namespace
}  // namespace kelvane::device
