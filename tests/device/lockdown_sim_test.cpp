// Lockdown sessions and TLS against the simulated phone.
#include <gtest/gtest.h>

#include "device/lockdown.h"
#include "device/tls.h"
#include "iphone_sim.h"

namespace kelvane::device {
namespace {

using testing::IPhoneSim;

// Fixture with one simulated phone plugged in before every test; tests reconfigure that phone
// through sim.phone with its UDID and then open their own lockdown connection.
class LockdownSim : public ::testing::Test {
 protected:
  // plug returns the daemon's device id, which becomes the first field of the UsbDevice along with
  // the same UDID and the USB connection type, so openLockdown reaches exactly this phone.
  void SetUp() override { phone = {sim.plug("00008110-000A1B2C3D4E5F60"), "00008110-000A1B2C3D4E5F60", "USB"}; }
  IPhoneSim sim;
  UsbDevice phone;
};

// One session serves a value read, a missing key and a raw request, all over the single TLS
// session counted below.
TEST_F(LockdownSim, EncryptedSessionReadsValuesAndLabelsRequests) {
  auto ld = openLockdown(phone, Cancel());
  ASSERT_TRUE(ld) << ld.error().text();
  auto name = (*ld)->getValue("DeviceName", Cancel());
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_EQ(name->asString(), "Test iPhone");
  EXPECT_EQ(sim.stat("tls_sessions"), 1) << "the phone saw our host certificate over TLS";
  // A key the phone does not have is an error of its own; a reply without "Value" is none.
  auto missing = (*ld)->getValue("NoSuchKey", Cancel());
  ASSERT_FALSE(missing);
  // The phone's own error name is passed through after a lockdown: prefix.
  EXPECT_EQ(missing.error().text(), "lockdown: MissingValue");
  // request sends an arbitrary dictionary and returns the whole reply; the reply is matched here
  // by its Request key.
  auto reply = (*ld)->request({{"Request", "StopSession"}}, Cancel());
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(plist::Value(*reply)["Request"].asString(), "StopSession");
}

TEST_F(LockdownSim, OldPhonesSpeakingOnlyTls10AreReached) {
  // Both old maximum versions are tried on the same phone; each pass sets tls_max again and opens
  // a new session.
  for (const char* version : {"1.0", "1.1"}) {
    sim.phone(phone.UDID, {{"tls_max", version}});
    auto ld = openLockdown(phone, Cancel());
    ASSERT_TRUE(ld) << version << ": " << ld.error().text();
    auto v = (*ld)->getValue("ProductType", Cancel());
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(v->asString(), "iPhone15,2");
  }
}

TEST_F(LockdownSim, SessionWithoutSslStaysPlainAndBinaryRepliesWork) {
  // With session_ssl off the session is never upgraded, so no TLS session is counted. Binary
  // lockdown replies and an overridden value must still decode to the same string.
  sim.phone(phone.UDID, {{"session_ssl", false}, {"lockdown_binary", true}, {"values", {{"ProductVersion", "9.3.5"}}}});
  auto ld = openLockdown(phone, Cancel());
  ASSERT_TRUE(ld) << ld.error().text();
  EXPECT_EQ(sim.stat("tls_sessions"), 0);
  auto v = (*ld)->getValue("ProductVersion", Cancel());
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->asString(), "9.3.5");
}

TEST_F(LockdownSim, RefusalsBecomeProblemCodes) {
  struct Case {
    nlohmann::json knobs;
    std::string code;
  };
  // Each case sets knobs on the same phone in turn, so later cases set back what earlier ones
  // changed (locked, trust) and leave only the refusal under test.
  const Case cases[] = {
      {{{"locked", true}}, "locked"},
      {{{"locked", false}, {"trust", "pending"}}, "not_trusted"},
      {{{"trust", "denied"}}, "not_trusted"},
      {{{"trust", "unknown_host"}}, "not_trusted"},
      {{{"trust", "trusted"}, {"paired", false}}, "not_paired"},
  };
  for (const auto& c : cases) {
    sim.phone(phone.UDID, c.knobs);
    auto ld = openLockdown(phone, Cancel());
    ASSERT_FALSE(ld) << c.code;
    // problemCode maps the refusal to its short code; the full text is printed only when the code
    // differs.
    EXPECT_EQ(problemCode(ld.error()), c.code) << ld.error().text();
  }
  // Once the phone is unplugged the daemon has no pair record for the UDID, so the failure reads
  // as not paired rather than as a missing device.
  sim.unplug();
  auto gone = openLockdown(phone, Cancel());
  ASSERT_FALSE(gone);
  EXPECT_EQ(problemCode(gone.error()), "not_paired") << "the daemon has no record for it";
}

TEST_F(LockdownSim, PhoneWithAnotherRootIsRejected) {
  // A phone restored since pairing presents a certificate the pair record's root never signed.
  sim.phone(phone.UDID, {{"foreign_cert", true}});
  auto ld = openLockdown(phone, Cancel());
  ASSERT_FALSE(ld);
  // rfind(prefix, 0) == 0 is a starts-with check: the message may carry more detail after the
  // prefix.
  EXPECT_EQ(
      ld.error().text().rfind("tls handshake: the phone's certificate is not signed by the pair record's root", 0), 0u)
      << ld.error().text();
  // A foreign certificate has no problem code of its own and falls under other.
  EXPECT_EQ(problemCode(ld.error()), "other");
}

TEST_F(LockdownSim, PhoneThatRefusesOurCertificateFailsTheHandshake) {
  // The phone accepts only the pair record's root as the client certificate, while openLockdown
  // presents the host certificate. The phone therefore aborts the handshake and counts one
  // failure.
  sim.phone(phone.UDID, {{"accept_client", "root"}});
  auto ld = openLockdown(phone, Cancel());
  ASSERT_FALSE(ld);
  EXPECT_EQ(ld.error().text().rfind("tls handshake: ", 0), 0u) << ld.error().text();
  EXPECT_EQ(sim.stat("tls_failures"), 1);
}

TEST_F(LockdownSim, BrokenHandshakesFailWithTheirReason) {
  sim.phone(phone.UDID, {{"handshake", "garbage"}});
  auto garbage = openLockdown(phone, Cancel());
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().text().rfind("tls handshake: ", 0), 0u) << garbage.error().text();

  sim.phone(phone.UDID, {{"handshake", "close"}});
  auto closed = openLockdown(phone, Cancel());
  ASSERT_FALSE(closed);
  // Depending on timing the hello meets a closed socket or the answer is the end of the stream.
  // A socket error names the operation and the peer: "write to <socket>: Broken pipe".
  const std::string text = closed.error().text();
  // Each accepted form keeps the tls handshake: prefix, so the caller can still tell which stage
  // failed.
  EXPECT_TRUE(text == "tls handshake: unexpected EOF" ||
              (text.starts_with("tls handshake: write to ") && text.ends_with(": Broken pipe")) ||
              (text.starts_with("tls handshake: read from ") && text.ends_with(": Connection reset by peer")))
      << text;

  // The limit also covers the ordinary exchange before the handshake, so it must leave that
  // room on a busy machine: the text below tells where it ran out.
  sim.phone(phone.UDID, {{"handshake", "stall"}});
  // Five seconds is the whole budget for connecting, the plain exchange and the handshake. The
  // stall must surface both as a timedOut error and under the handshake prefix.
  auto stalled = openLockdown(phone, Cancel().withTimeout(std::chrono::seconds(5)));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().text().rfind("tls handshake: ", 0), 0u) << stalled.error().text();
  EXPECT_TRUE(stalled.error().is(errors::timedOut)) << stalled.error().text();
}

TEST_F(LockdownSim, UnusablePairRecordCertificates) {
  sim.phone(phone.UDID, {{"pair_mangle", "bad_pem"}});
  auto ld = openLockdown(phone, Cancel());
  ASSERT_FALSE(ld);
  // A pair record whose certificate cannot be parsed fails before any handshake; the prefix names
  // both the record and the certificate.
  EXPECT_EQ(ld.error().text().rfind("pair record certificate: host certificate: ", 0), 0u) << ld.error().text();
}

TEST_F(LockdownSim, StartServiceNeedsAPort) {
  // A missing port and a port of 0 are treated the same: the start is refused with the service
  // name in the text.
  for (nlohmann::json port : {nlohmann::json("missing"), nlohmann::json(0)}) {
    sim.phone(phone.UDID, {{"service_port", port}});
    auto ld = openLockdown(phone, Cancel());
    ASSERT_TRUE(ld) << ld.error().text();
    auto sp = (*ld)->startService("com.apple.mobile.installation_proxy", Cancel());
    ASSERT_FALSE(sp);
    EXPECT_EQ(sp.error().text(), "service com.apple.mobile.installation_proxy: no port");
  }
  // With the port knob set to null the phone answers again, and for an unknown service its own
  // InvalidService error comes through.
  sim.phone(phone.UDID, {{"service_port", nullptr}});
  auto ld = openLockdown(phone, Cancel());
  ASSERT_TRUE(ld);
  auto unknown = (*ld)->startService("com.example.nothing", Cancel());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "lockdown: InvalidService");
}

TEST_F(LockdownSim, StalledPhoneEndsAtTheCallersDeadline) {
  sim.phone(phone.UDID, {{"stall_on", "StartSession"}});
  // 500 ms is the caller's deadline for the whole open; a StartSession reply that never comes must
  // end in timedOut instead of a hang.
  auto ld = openLockdown(phone, Cancel().withTimeout(std::chrono::milliseconds(500)));
  ASSERT_FALSE(ld);
  EXPECT_TRUE(ld.error().is(errors::timedOut)) << ld.error().text();
}

TEST_F(LockdownSim, UnplugDuringTheSessionBreaksIt) {
  auto ld = openLockdown(phone, Cancel());
  ASSERT_TRUE(ld) << ld.error().text();
  // Unplugging cuts the open connection, so the next call on the existing session fails; only the
  // failure is checked, not its text.
  sim.unplug();
  auto v = (*ld)->getValue("DeviceName", Cancel());
  ASSERT_FALSE(v);
}

}  // namespace
}  // namespace kelvane::device
