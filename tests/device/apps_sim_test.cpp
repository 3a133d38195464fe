// The installation proxy and springboard services of the simulated phone.
#include <gtest/gtest.h>

#include <thread>

#include "device/framed.h"
#include "device/lockdown.h"
#include "device/phone_apps.h"
#include "core/messages.h"
#include "iphone_sim.h"
#include "support/temp_dir.h"

namespace kelvane::device {
namespace {

using testing::IPhoneSim;

// Builds iTunesMetadata as a nested plist whose form is set by $fmt. It holds the item id and the
// purchasing account.
nlohmann::json purchase(std::int64_t id, const char* appleId, const char* fmt = "binary") {
  return {{"$plist",
           {{"itemId", id},
            {"itemName", "Store name"},
            {"com.apple.iTunesStore.downloadInfo", {{"accountInfo", {{"AppleID", appleId}}}}}}},
          {"$fmt", fmt}};
}

// Six apps for the cases the listings tell apart. Zeta differs from the others in the case of its
// bundle and account. alpha is bought by another account, has xml metadata and only a
// CFBundleName. The rest are an offloaded app, a placeholder still installing, a sideloaded app
// without metadata, and an upper-case duplicate of alpha.
nlohmann::json apps() {
  return nlohmann::json::array({
      {{"CFBundleIdentifier", "com.Example.Zeta"},
       {"CFBundleDisplayName", "Zeta"},
       {"CFBundleShortVersionString", "3.0"},
       {"iTunesMetadata", purchase(30, "Me@Example.com")},
       {"ApplicationType", "User"}},
      {{"CFBundleIdentifier", "com.example.alpha"},
       {"CFBundleName", "alpha"},
       {"CFBundleShortVersionString", "1.0"},
       {"iTunesMetadata", purchase(10, "other@example.com", "xml")}},
      {{"CFBundleIdentifier", "com.example.offloaded"},
       {"CFBundleDisplayName", "Mid"},
       {"CFBundleShortVersionString", "2.0"},
       {"IsDemotedApp", true},
       {"IsPlaceholder", true},
       {"iTunesMetadata", purchase(20, "me@example.com")}},
      {{"CFBundleIdentifier", "com.example.installing"},
       {"CFBundleDisplayName", "Coming"},
       {"IsPlaceholder", true},
       {"iTunesMetadata", purchase(40, "me@example.com")}},
      {{"CFBundleIdentifier", "com.dev.sideloaded"},
       {"CFBundleDisplayName", "Dev"},
       {"CFBundleShortVersionString", "0.1"}},
      {{"CFBundleIdentifier", "COM.EXAMPLE.ALPHA"}, {"CFBundleShortVersionString", "1.1"}},
  });
}

class AppsSim : public ::testing::Test {
 protected:
  // browse_chunk 2 spreads the six apps over several Browse replies, so the client must collect
  // them across replies.
  void SetUp() override { phone = {sim.plug("p1", {{"apps", apps()}, {"browse_chunk", 2}}), "p1", "USB"}; }
  IPhoneSim sim;
  UsbDevice phone;
};

TEST_F(AppsSim, InstalledAppsComeInSeveralChunksWithoutOffloadedOnes) {
  for (bool tls : {false, true}) {
    // Runs once with the installation proxy in plain form and once over TLS.
    sim.phone("p1", {{"service_ssl", {{"com.apple.mobile.installation_proxy", tls}}}});
    auto got = listInstalled(phone, Cancel());
    ASSERT_TRUE(got) << got.error().text();
    // Bundles come lower-cased and sorted, and offloaded and still-installing placeholders are
    // left out. The upper-case alpha duplicate merges with alpha, and its 1.1 is the version kept.
    EXPECT_EQ(*got, (InstalledApps{
                        {"com.dev.sideloaded", "0.1"}, {"com.example.alpha", "1.1"}, {"com.example.zeta", "3.0"}}));
  }
}

TEST_F(AppsSim, PhoneListingShowsOffloadedAppsAndSkipsForeignOnes) {
  auto listed = listPhoneApps(phone, Cancel());
  ASSERT_TRUE(listed) << listed.error().text();
  std::vector<std::string> bundles;
  for (const auto& a : *listed) bundles.push_back(a.Bundle);
  // Unlike listInstalled, this keeps the phone's order and letter case and includes the offloaded
  // app, but still leaves out the one being installed.
  EXPECT_EQ(bundles, (std::vector<std::string>{"com.Example.Zeta", "com.example.alpha", "com.example.offloaded",
                                               "com.dev.sideloaded", "COM.EXAMPLE.ALPHA"}));
  auto [list, skipped] = phoneList(*listed, "me@example.com");
  EXPECT_EQ(skipped, 2);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Name, "alpha");
  EXPECT_EQ(list[0].Mine, std::optional<bool>(false));
  EXPECT_EQ(list[1].Name, "Mid");
  EXPECT_TRUE(list[1].Offloaded);
  EXPECT_EQ(list[2].ID, 30);
  EXPECT_EQ(list[2].Mine, std::optional<bool>(true));
}

TEST_F(AppsSim, BrowseErrorsAndBreaks) {
  sim.phone("p1", {{"browse_error", {{"Error", "APIInternalError"}, {"ErrorDescription", "Something broke"}}}});
  auto refused = listPhoneApps(phone, Cancel());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "APIInternalError: Something broke");
  // A Browse error reply becomes an InstallError whose text joins Error and ErrorDescription.
  EXPECT_NE(refused.error().find<InstallError>(), nullptr);

  // With the error cleared, the link closes after the first chunk, which listInstalled reports as
  // EOF.
  sim.phone("p1", {{"browse_error", nullptr}, {"browse_break_after", 1}});
  auto cut = listInstalled(phone, Cancel());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "EOF");
}

// A link to Apple's device service that breaks in the middle of a listing reads as a broken
// link to the phone, whether the connection was reset or went silent.
TEST(AppsLink, AResetOrAStallDuringAListingIsABrokenLink) {
  using namespace std::chrono_literals;
  IPhoneSim sim(true);  // TCP, where a reset exists
  UsbDevice phone{sim.plug("p1", {{"apps", apps()}, {"browse_chunk", 2}, {"browse_break_after", 1}}), "p1", "USB"};
  const std::string broken = friendly(Error(errors::deviceLink));
  // Both ways of breaking must end in the same deviceLink error and the same friendly text.
  for (const std::string mode : {"reset", "stall"}) {
    SCOPED_TRACE(mode);
    sim.phone("p1", {{"break_mode", mode}});
    std::optional<Error> err;
    if (mode == "reset") {
      auto listed = listPhoneApps(phone, Cancel());
      ASSERT_FALSE(listed);
      err = listed.error();
    } else {
      // Only the listing that stalls has the short limit: the connection and the request before
      // it are ordinary work, which a busy machine may make slow.
      auto conn = connectDeviceService(phone, kInstallationProxy, Cancel());
      ASSERT_TRUE(conn) << conn.error().text();
      ASSERT_TRUE(sendFramedPlist(**conn, {{"Command", "Browse"}}, Cancel()));
      // Only this read has the 1500 ms limit, and the stall must turn into a deviceLink error when
      // it runs out.
      auto st = readBrowse(
          **conn, [](const plist::Dict&) {}, Cancel().withTimeout(1500ms));
      ASSERT_FALSE(st);
      err = st.error();
    }
    EXPECT_TRUE(err->is(errors::deviceLink)) << err->text();
    EXPECT_EQ(friendly(*err), broken) << err->text();
    // What the log keeps: the operation, the peer and what the system said.
    EXPECT_TRUE(err->text().starts_with("read from " + sim.address() + ": ")) << err->text();
  }
  // Pins the exact user-facing text for a broken link, so any change to the message fails here.
  EXPECT_EQ(broken,
            "Связь с iPhone прервалась. Держите iPhone разблокированным во время установки, проверьте кабель и порт "
            "USB, отключите VPN и антивирус, затем повторите.");
}

TEST_F(AppsSim, IconsReadBeforeABreakAreKept) {
  sim.phone("p1",
            {{"icons", {{"a", {{"$hex", "89504e47"}}}, {"b", {{"$hex", "89504e4701"}}}, {"c", {{"$hex", "00"}}}}}});
  // An id the phone has no icon for, like "nothing", is simply absent from the result, and the
  // status stays ok.
  auto all = phoneIcons(phone, {"a", "nothing", "b"}, Cancel());
  EXPECT_TRUE(all.status) << all.status.error().text();
  EXPECT_EQ(all.png, (std::map<std::string, std::string>{{"a", "\x89PNG"}, {"b", "\x89PNG\x01"}}));

  // After one icon the link breaks, and the icon already read is returned along with the failed
  // status.
  sim.phone("p1", {{"icon_break_after", 1}});
  auto some = phoneIcons(phone, {"a", "b", "c"}, Cancel());
  ASSERT_FALSE(some.status);
  EXPECT_EQ(some.png, (std::map<std::string, std::string>{{"a", "\x89PNG"}}));

  // With no phone at all, the call fails and returns no icons.
  sim.unplug();
  auto none = phoneIcons(phone, {"a"}, Cancel());
  ASSERT_FALSE(none.status);
  EXPECT_TRUE(none.png.empty());
}

}  // namespace
}  // namespace kelvane::device
