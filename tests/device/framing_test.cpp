// Packet framing of usbmuxd and of lockdown-style services, against an in-memory peer.
#include <gtest/gtest.h>

#include "device/framed.h"
#include "device/usbmux.h"
#include "fake_stream.h"

namespace kelvane::device {
namespace {

using testing::be32;
using testing::FakeStream;
using testing::le32;

// Serializes a dictionary; value() takes the encoded text and expects the encoding to succeed.
std::string xmlOf(const plist::Dict& d) { return plist::encodePlist(plist::Value(d)).value(); }

// Builds a packet whose 16-byte header holds four little-endian fields: the given total length,
// version 1, type 8 and tag 7. Passing the total separately lets a case declare a length that does
// not match its payload.
std::string usbmuxPacket(const std::string& payload, std::uint32_t total) {
  return le32(total) + le32(1) + le32(8) + le32(7) + payload;
}

TEST(UsbmuxFraming, SendWritesOneHeaderedPacketWithTheCommonKeysAndFreshTags) {
  FakeStream s;
  Cancel c;
  ASSERT_TRUE(usbmuxSend(s, {{"MessageType", "ListDevices"}}, c));
  ASSERT_TRUE(usbmuxSend(s, {{"MessageType", "ReadBUID"}}, c));

  const std::string& w = s.written;
  ASSERT_GE(w.size(), 16u);
  // Reads the little-endian 32-bit field at a byte offset into everything written.
  auto field = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(w[at + i]);
    return v;
  };
  std::uint32_t first = field(0);
  EXPECT_EQ(field(4), 1u);  // protocol version
  EXPECT_EQ(field(8), 8u);  // plist message
  // The first field is the first packet's total length. The second header starts at that offset,
  // and its tag sits 12 bytes in.
  EXPECT_EQ(field(12 + first), field(12) + 1) << "the tag counter goes up by one per packet";

  // The plist body lies between the 16-byte header and the declared total length.
  auto body = plist::decodePlistDict(std::string_view(w).substr(16, first - 16));
  ASSERT_TRUE(body) << body.error().text();
  plist::Value v(*body);
  EXPECT_EQ(v["MessageType"].asString(), "ListDevices");
  EXPECT_EQ(v["ClientVersionString"].asString(), "Kelvane");
  EXPECT_EQ(v["ProgName"].asString(), "Kelvane");
  EXPECT_EQ(v["kLibUSBMuxVersion"].asInt(), 3);
}

TEST(UsbmuxFraming, ReadChecksTheLengthBeforeReadingThePayload) {
  struct Case {
    std::string input;
    std::string error;  // empty: success
  };
  std::string xml = xmlOf({{"Number", 0}});
  // Lengths below the header size or above 16 MiB fail before any payload is read, and 0xffffffff
  // is reported as it stands. A length of exactly 16 reads an empty body, which the plist decoder
  // rejects. Running out inside a packet gives unexpected EOF, while an empty stream gives the
  // plain EOF of a clean end.
  const Case cases[] = {
      {usbmuxPacket("", 15), "usbmux: bad length 15"},
      {usbmuxPacket("", 16), "plist: no value found"},
      {usbmuxPacket("", 16u * 1024 * 1024 + 1), "usbmux: bad length 16777217"},
      {usbmuxPacket("", 0xffffffffu), "usbmux: bad length 4294967295"},
      {usbmuxPacket(xml.substr(0, 10), 16 + static_cast<std::uint32_t>(xml.size())), "unexpected EOF"},
      {le32(40).substr(0, 3), "unexpected EOF"},
      // A body that never starts, or that stops where the reader's buffer grows: the header
      // promised it, so the end is a broken packet and never the clean end between packets.
      {usbmuxPacket("", 16 + 8), "unexpected EOF"},
      {usbmuxPacket(std::string(4096, ' '), 16 + 8192), "unexpected EOF"},
      {"", "EOF"},
      {usbmuxPacket(xml, 16 + static_cast<std::uint32_t>(xml.size())), ""},
  };
  for (const auto& c : cases) {
    FakeStream s(c.input);
    auto r = usbmuxRead(s, Cancel());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(plist::Value(*r)["Number"].asInt(), 0);
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(FramedPlist, RoundTripsAndBoundsTheFrameLength) {
  FakeStream out;
  ASSERT_TRUE(sendFramedPlist(out, {{"Request", "QueryType"}}, Cancel()));
  FakeStream in(out.written);
  auto back = readFramedPlist(in, std::chrono::seconds(1), Cancel());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(plist::Value(*back)["Request"].asString(), "QueryType");

  // Framed plists carry a big-endian length. Both 0 and one byte over 32 MiB are refused, with the
  // length in the message.
  for (std::uint32_t bad : {0u, 32u * 1024 * 1024 + 1}) {
    FakeStream s(be32(bad));
    auto r = readFramedPlist(s, std::chrono::seconds(1), Cancel());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "bad plist frame length " + std::to_string(bad));
  }
}

TEST(FramedPlist, AcceptsAFrameOfExactlyThirtyTwoMebibytes) {
  const std::size_t limit = 32u * 1024 * 1024;
  // The encoding is measured with an empty Pad, and the difference is filled with 'a'. Each 'a'
  // adds one byte of encoded text, so the whole body comes out at exactly 32 MiB.
  std::string shell = xmlOf({{"Pad", std::string()}});
  std::string pad(limit - shell.size(), 'a');
  std::string body = xmlOf({{"Pad", pad}});
  ASSERT_EQ(body.size(), limit);
  FakeStream s(be32(static_cast<std::uint32_t>(limit)) + body);
  // A longer deadline covers reading and parsing 32 MiB.
  auto r = readFramedPlist(s, std::chrono::seconds(30), Cancel());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(plist::Value(*r)["Pad"].asString().size(), pad.size());
}

TEST(FramedPlist, DamagedBodiesAndStalledPeersFailCleanly) {
  FakeStream damaged(be32(12) + "bplist00\xff\xff\xff\xff");
  auto r = readFramedPlist(damaged, std::chrono::seconds(1), Cancel());
  ASSERT_FALSE(r);
  // rfind at position 0 checks that the text starts with the binary plist error prefix.
  EXPECT_EQ(r.error().text().rfind("bplist: ", 0), 0u) << r.error().text();

  std::string array = plist::encodePlist(plist::Value(plist::Array{})).value();
  FakeStream notDict(be32(static_cast<std::uint32_t>(array.size())) + array);
  // A well-formed plist whose top level is an array is refused, since the reader returns only a
  // dictionary.
  EXPECT_FALSE(readFramedPlist(notDict, std::chrono::seconds(1), Cancel()));

  // A peer that sends half a header and then nothing: the message deadline ends the wait.
  FakeStream stalled(std::string("\0\0", 2), true);
  auto st = readFramedPlist(stalled, std::chrono::milliseconds(200), Cancel());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errors::timedOut)) << st.error().text();

  // The caller's own cancellation ends it too.
  Cancel stop;
  stop.cancel();
  FakeStream silent("", true);
  // The token is cancelled before the read, so the stalled stream's wait returns at once with the
  // cancellation error.
  auto sc = usbmuxRead(silent, stop);
  ASSERT_FALSE(sc);
  EXPECT_TRUE(sc.error().is(errors::cancelled)) << sc.error().text();
}

}  // namespace
}  // namespace kelvane::device
