// The usbmuxd client against the simulated daemon, over its real socket.
#include <gtest/gtest.h>

#include "device/lockdown.h"
#include "device/usbmux.h"
#include "iphone_sim.h"

namespace kelvane::device {
namespace {

using testing::IPhoneSim;

// Runs once for each transport the simulated daemon can listen on, each pass with a fresh
// simulator, so the passes share no state.
TEST(UsbmuxSim, ListsDevicesInXmlAndBinaryRepliesUsbFirst) {
  for (bool tcp : {false, true}) {
    IPhoneSim sim(tcp);
    // With nothing plugged the list is a success with no entries, while firstDevice turns the
    // empty list into a noDevice error.
    auto none = listDevices(Cancel());
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_TRUE(none->empty());
    auto first = firstDevice(Cancel());
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().is(errors::noDevice));

    // The network phone is plugged first, so the USB-first order cannot come from plug order
    // alone.
    std::int64_t wifi = sim.plug("net-phone", {{"conn_type", "Network"}});
    std::int64_t usb = sim.plug("usb-phone");
    for (bool binary : {false, true}) {
      // binary switches the daemon between its two reply encodings; both must decode to the same
      // two devices in the same order.
      sim.daemon({{"binary", binary}});
      auto list = listDevices(Cancel());
      ASSERT_TRUE(list) << list.error().text();
      ASSERT_EQ(list->size(), 2u);
      EXPECT_EQ((*list)[0], (UsbDevice{usb, "usb-phone", "USB"}));
      EXPECT_EQ((*list)[1], (UsbDevice{wifi, "net-phone", "Network"}));
    }
    // last returns the most recent request of the given type as the daemon received it; here it is
    // used to check the client's identification fields.
    auto req = sim.cmd({{"cmd", "last"}, {"type", "ListDevices"}})["request"];
    EXPECT_EQ(req["ClientVersionString"], "Kelvane");
    EXPECT_EQ(req["ProgName"], "Kelvane");
    EXPECT_EQ(req["kLibUSBMuxVersion"], 3);
  }
}

TEST(UsbmuxSim, NoDaemonIsNoUsbmuxd) {
  IPhoneSim sim;
  sim.daemon({{"up", false}});
  // Turns each result into its error. A success becomes a plain Error, which then fails the checks
  // below instead of reading error() from a success.
  auto err = [](const auto& r) { return r ? Error("unexpected success") : r.error(); };
  std::vector<Error> errs{err(listDevices(Cancel())), err(readPairRecord("x", Cancel())),
                          err(connectPort({1, "x", "USB"}, 62078, Cancel())), err(firstDevice(Cancel()))};
  for (const auto& e : errs) {
    EXPECT_TRUE(e.is(errors::noUsbmuxd)) << e.text();
    EXPECT_EQ(problemCode(e), "no_usbmuxd");
  }
  ::setenv("USBMUXD_SOCKET_ADDRESS", "not an address", 1);
  auto bad = listDevices(Cancel());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(errors::noUsbmuxd));
}

TEST(UsbmuxSim, PairRecords) {
  IPhoneSim sim;
  sim.plug("p");
  // The simulator's own copy of the pair record's PEM texts and ids, which every read below is
  // compared with.
  auto pem = sim.cmd({{"cmd", "pair_record"}});

  auto pr = readPairRecord("p", Cancel());
  ASSERT_TRUE(pr) << pr.error().text();
  EXPECT_EQ(pr->HostCertificate, pem["host"].get<std::string>());
  EXPECT_EQ(pr->HostPrivateKey, pem["hostKey"].get<std::string>());
  EXPECT_EQ(pr->RootCertificate, pem["root"].get<std::string>());
  EXPECT_EQ(pr->HostID, pem["hostId"].get<std::string>());
  EXPECT_EQ(pr->SystemBUID, pem["buid"].get<std::string>());
  // The request must name the record by the UDID that was asked for.
  EXPECT_EQ(sim.cmd({{"cmd", "last"}, {"type", "ReadPairRecord"}})["request"]["PairRecordID"], "p");

  // Certificates stored as strings read the same.
  sim.phone("p", {{"pair_mangle", "strings"}});
  auto str = readPairRecord("p", Cancel());
  ASSERT_TRUE(str) << str.error().text();
  EXPECT_EQ(str->HostCertificate, pem["host"].get<std::string>());

  // A record without a BUID takes the daemon's; a daemon that refuses leaves it empty.
  sim.phone("p", {{"pair_mangle", "empty_buid"}});
  auto completed = readPairRecord("p", Cancel());
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->SystemBUID, pem["buid"].get<std::string>());
  sim.daemon({{"buid_refuse", true}});
  auto withoutBuid = readPairRecord("p", Cancel());
  ASSERT_TRUE(withoutBuid) << withoutBuid.error().text();
  EXPECT_EQ(withoutBuid->SystemBUID, "");

  // A record lacking the key, or empty altogether, counts as not paired rather than as a decode
  // failure.
  for (const char* mangle : {"no_key", "empty"}) {
    sim.phone("p", {{"pair_mangle", mangle}});
    auto r = readPairRecord("p", Cancel());
    ASSERT_FALSE(r) << mangle;
    EXPECT_TRUE(r.error().is(errors::notPaired)) << mangle << ": " << r.error().text();
  }
  // A null pair_mangle clears the mangling; with the phone unpaired, the error text is exactly the
  // code.
  sim.phone("p", {{"pair_mangle", nullptr}, {"paired", false}});
  auto unpaired = readPairRecord("p", Cancel());
  ASSERT_FALSE(unpaired);
  EXPECT_EQ(unpaired.error().text(), "not_paired");

  // Undecodable bytes keep the decoder's prefix after pair record:, unlike the not-paired cases
  // above.
  sim.phone("p", {{"paired", true}, {"pair_mangle", "garbage"}});
  auto damaged = readPairRecord("p", Cancel());
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().text().rfind("pair record: bplist: ", 0), 0u) << damaged.error().text();
}

TEST(UsbmuxSim, ConnectSwapsThePortBytesAndReportsRefusals) {
  IPhoneSim sim;
  std::int64_t id = sim.plug("p");
  auto tunnel = connectPort({id, "p", "USB"}, 62078, Cancel());
  ASSERT_TRUE(tunnel) << tunnel.error().text();
  auto req = sim.cmd({{"cmd", "last"}, {"type", "Connect"}})["request"];
  // The port goes out with its two bytes swapped: 62078 is 0xF27E, which swaps to 0x7EF2, or
  // 32498.
  EXPECT_EQ(req["PortNumber"], 32498);
  EXPECT_EQ(req["DeviceID"], id);

  // The daemon's numeric refusal appears in parentheses: a port nobody listens on gives 3, and a
  // DeviceID the daemon does not know gives 2.
  auto closedPort = connectPort({id, "p", "USB"}, 1234, Cancel());
  ASSERT_FALSE(closedPort);
  EXPECT_EQ(closedPort.error().text(), "usbmux connect refused (3)");
  auto gone = connectPort({id + 1, "p", "USB"}, 62078, Cancel());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "usbmux connect refused (2)");
}

TEST(UsbmuxSim, HostileOrSilentDaemonsFailWithinTheirDeadlines) {
  IPhoneSim sim;
  struct Case {
    std::string raw;
    std::string error;
  };
  // Each raw reply is sent as is in place of a proper answer. The expected text only has to appear
  // somewhere in the error, since decoder messages may carry more context.
  const Case cases[] = {
      {"0f000000010000000800000001000000", "usbmux: bad length 15"},
      {"01000001010000000800000001000000", "usbmux: bad length 16777217"},
      {"20000000010000000800000001000000"
       "3c3f786d",
       "unexpected EOF"},  // 16 bytes promised, 4 sent
      {"1a000000010000000800000001000000"
       "62706c6973743030ffff",
       "bplist"},
      {"", "EOF"},
  };
  for (const auto& c : cases) {
    sim.daemon({{"raw_reply", c.raw}});
    auto r = listDevices(Cancel());
    ASSERT_FALSE(r) << c.raw;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
  }
  // Setting raw_reply to null drops the raw reply; a stalled daemon must then end at the 300 ms
  // deadline with timedOut.
  sim.daemon({{"raw_reply", nullptr}, {"stall", true}});
  auto stalled = listDevices(Cancel().withTimeout(std::chrono::milliseconds(300)));
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().is(errors::timedOut)) << stalled.error().text();
}

}  // namespace
}  // namespace kelvane::device
