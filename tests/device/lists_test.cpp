// Reading the daemon's device list, lockdown's error names, and the phone's app lists.
#include <gtest/gtest.h>

#include "device/framed.h"
#include "device/lockdown.h"
#include "device/phone_apps.h"
#include "fake_stream.h"

namespace kelvane::device {
namespace {

using testing::FakeStream;

// Builds one "Attached" record; the id is a plist value, so tests can pass an integer, a real or a
// string.
plist::Value entry(plist::Value id, const char* serial, const char* conn) {
  return plist::Dict{{"DeviceID", id},
                     {"MessageType", "Attached"},
                     {"Properties", plist::Dict{{"DeviceID", id}, {"SerialNumber", serial}, {"ConnectionType", conn}}}};
}

std::vector<std::string> udids(const std::vector<UsbDevice>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.UDID);
  return out;
}

// The expectations show the first USB device swapping places with the first entry while the rest
// stay put: [A net, B net, C usb] gives C, B, A, and [A net, B usb, C usb] gives B, A, C.
TEST(DeviceList, PutsTheFirstUsbDeviceFirstAndSkipsMalformedEntries) {
  using V = std::vector<std::string>;
  auto parse = [](plist::Array a) { return parseDeviceList({{"DeviceList", std::move(a)}}); };
  EXPECT_EQ(udids(parse({entry(1, "A", "Network"), entry(2, "B", "USB"), entry(3, "C", "USB")})), (V{"B", "A", "C"}));
  EXPECT_EQ(udids(parse({entry(1, "A", "USB"), entry(2, "B", "USB")})), (V{"A", "B"}));
  EXPECT_EQ(udids(parse({entry(1, "A", "Network")})), (V{"A"}));
  EXPECT_EQ(udids(parse({entry(1, "A", "Network"), entry(2, "B", "Network"), entry(3, "C", "USB")})),
            (V{"C", "B", "A"}));
  // No serial, no properties, not a dictionary: left out.
  EXPECT_EQ(udids(parse({entry(1, "", "USB"), plist::Dict{{"DeviceID", 2}}, plist::Value("x"), entry(4, "D", "USB")})),
            (V{"D"}));
  // A missing DeviceList or one that is not an array gives an empty list.
  EXPECT_TRUE(parseDeviceList({}).empty());
  EXPECT_TRUE(parseDeviceList({{"DeviceList", "nope"}}).empty());

  // A real DeviceID of 5.0 becomes 5, and a string id keeps the entry with DeviceID 0.
  auto real = parse({entry(5.0, "R", "USB")});
  ASSERT_EQ(real.size(), 1u);
  EXPECT_EQ(real[0].DeviceID, 5);
  EXPECT_EQ(parse({entry("five", "S", "USB")})[0].DeviceID, 0);
}

TEST(LockdownErrors, NamesMapToProblemCodesAndWrappingKeepsThem) {
  struct Case {
    plist::Value error;
    std::string text;  // empty: no error
    std::string code;
  };
  // The four trust-related names become the text "not_trusted" and PasswordProtected becomes
  // "locked". Other names are prefixed with "lockdown: " and get code "other". An empty string, a
  // number or no Error key gives no error.
  const Case cases[] = {
      {"InvalidHostID", "not_trusted", "not_trusted"},
      {"InvalidPairRecord", "not_trusted", "not_trusted"},
      {"UserDeniedPairing", "not_trusted", "not_trusted"},
      {"PairingDialogResponsePending", "not_trusted", "not_trusted"},
      {"PasswordProtected", "locked", "locked"},
      {"SessionInactive", "lockdown: SessionInactive", "other"},
      {"", "", ""},
      {42, "", ""},
      {plist::Value(), "", ""},
  };
  for (const auto& c : cases) {
    plist::Dict reply{{"Request", "StartSession"}};
    // Cases given plist::Value() leave the Error key out entirely rather than setting it to none.
    if (!c.error.isNone()) reply["Error"] = c.error;
    auto err = lockdownErr(reply);
    if (c.text.empty()) {
      EXPECT_FALSE(err) << err->text();
      continue;
    }
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err->text(), c.text);
    EXPECT_EQ(problemCode(*err), c.code);
  }
  // problemCode looks through prefixed and wrapped errors to the code inside; a bare text error is
  // "other".
  EXPECT_EQ(problemCode(Error::prefixed("pair record: ", Error(errors::notPaired))), "not_paired");
  EXPECT_EQ(problemCode(Error::wrap("gone", Error(errors::noUsbmuxd))), "no_usbmuxd");
  EXPECT_EQ(problemCode(Error(errors::noDevice)), "no_device");
  EXPECT_EQ(problemCode(Error("usbmux connect refused (3)")), "other");
}

// One Browse exchange as the installation proxy sends it: chunks, then "Complete".
std::string browseReplies(const std::vector<plist::Array>& chunks, plist::Dict last = {{"Status", "Complete"}}) {
  FakeStream out;
  for (const auto& chunk : chunks)
    (void)sendFramedPlist(out, {{"Status", "BrowsingApplications"}, {"CurrentList", chunk}}, Cancel());
  (void)sendFramedPlist(out, last, Cancel());
  return out.written;
}

// Builds one Browse entry carrying the four attributes the request asks for.
plist::Dict app(const char* bundle, const char* version, bool demoted = false, bool placeholder = false) {
  return {{"CFBundleIdentifier", bundle},
          {"CFBundleShortVersionString", version},
          {"IsDemotedApp", demoted},
          {"IsPlaceholder", placeholder}};
}

TEST(BrowseInstalled, LowerCasesIdsAndLeavesOutOffloadedAppsAndPlaceholders) {
  // Expected: bundle ids are lower-cased, and demoted and placeholder apps are dropped, as are
  // entries with an empty id or that are not dictionaries. COM.EXAMPLE.MAPS, coming later,
  // overrides the earlier com.Example.Maps with version 1.1, and an app without a version gets "".
  FakeStream s(browseReplies({{app("com.Example.Maps", "1.0"), app("com.example.offloaded", "2.0", true)},
                              {app("com.example.coming", "3.0", false, true), plist::Dict{{"CFBundleIdentifier", ""}},
                               plist::Value("junk"), app("COM.EXAMPLE.MAPS", "1.1")},
                              {plist::Dict{{"CFBundleIdentifier", "com.example.nover"}}}}));
  auto got = browseInstalled(s, Cancel());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (InstalledApps{{"com.example.maps", "1.1"}, {"com.example.nover", ""}}));

  // The request: Browse of user apps with the four attributes, nothing else.
  FakeStream sent(s.written);
  auto req = readFramedPlist(sent, std::chrono::seconds(1), Cancel());
  ASSERT_TRUE(req);
  plist::Value r(*req);
  EXPECT_EQ(r["Command"].asString(), "Browse");
  EXPECT_EQ(r["ClientOptions"]["ApplicationType"].asString(), "User");
  // ShowPlaceholders must be absent, not false.
  EXPECT_TRUE(r["ClientOptions"]["ShowPlaceholders"].isNone());
  EXPECT_EQ(r["ClientOptions"]["ReturnAttributes"],
            plist::Value(std::vector<std::string>{"CFBundleIdentifier", "CFBundleShortVersionString", "IsDemotedApp",
                                                  "IsPlaceholder"}));
}

// Only the phone's exact codes map to specific kinds; anything else, including a code differing
// only in case, is installRefused. The text is "code: description", and the raw code travels in an
// attached InstallError.
TEST(InstallErrors, ThePhonesCodeNamesTheKindAndTheWordsStay) {
  struct Case {
    const char* code;
    ErrorCode want;
  } cases[] = {
      {"DeviceOSVersionTooLow", ErrorCode::installNeedsNewerOS},
      {"PackageExtractionFailed", ErrorCode::installUnpackFailed},
      {"PackageInspectionFailed", ErrorCode::installUnpackFailed},
      {"ApplicationVerificationFailed", ErrorCode::installVerifyFailed},
      {"MissingBundleExecutable", ErrorCode::installRefused},
      {"devicEOSVersionTooLow", ErrorCode::installRefused},  // the phone's codes are exact
  };
  for (const auto& c : cases) {
    Error e = phoneInstallError({c.code, "why"});
    EXPECT_EQ(e.code(), c.want) << c.code;
    EXPECT_EQ(e.text(), std::string(c.code) + ": why") << "the log keeps the phone's words";
    ASSERT_NE(e.find<InstallError>(), nullptr) << c.code;
    EXPECT_EQ(e.find<InstallError>()->Code, c.code);
  }
}

TEST(BrowseInstalled, PhoneErrorsAndBrokenStreamsFail) {
  // The final reply carries Error and ErrorDescription instead of Status "Complete", and
  // browseInstalled must surface them.
  FakeStream refused(browseReplies({}, {{"Error", "APIInternalError"}, {"ErrorDescription", "Browse failed"}}));
  auto r = browseInstalled(refused, Cancel());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "APIInternalError: Browse failed");
  ASSERT_NE(r.error().find<InstallError>(), nullptr);
  EXPECT_EQ(r.error().find<InstallError>()->Code, "APIInternalError");
  EXPECT_EQ(r.error().code(), ErrorCode::installRefused);

  // The stream ends before "Complete".
  std::string all = browseReplies({{app("a.b", "1")}});
  // Dropping the last five bytes cuts into the closing "Complete" frame.
  FakeStream cut(all.substr(0, all.size() - 5));
  auto c = browseInstalled(cut, Cancel());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "unexpected EOF");
}

// Later keys from extra replace earlier ones, including CFBundleIdentifier.
plist::Dict phoneEntry(const char* bundle, plist::Dict extra) {
  plist::Dict d{{"CFBundleIdentifier", bundle}};
  for (auto& [k, v] : extra) d[k] = v;
  return d;
}

// The purchase record arrives as data holding an encoded plist; value() assumes the encoding
// succeeds.
plist::Value metadata(plist::Dict meta) {
  return plist::Data{plist::encodePlist(plist::Value(std::move(meta))).value()};
}

// The ID comes from itemId and the name prefers CFBundleDisplayName over CFBundleName.
// IsDemotedApp sets Offloaded. The nested AppleID wins over a top-level apple-id and keeps its
// case.
TEST(PhoneApps, ParsesNamesIdsAndThePurchaser) {
  PhoneApp a = parsePhoneApp(phoneEntry(
      "com.a", {{"CFBundleDisplayName", "Alpha"},
                {"CFBundleName", "alpha-internal"},
                {"CFBundleShortVersionString", "2.1"},
                {"IsDemotedApp", true},
                {"iTunesMetadata", metadata({{"itemId", std::int64_t{284882215}},
                                             {"itemName", "Alpha Store"},
                                             {"com.apple.iTunesStore.downloadInfo",
                                              plist::Dict{{"accountInfo", plist::Dict{{"AppleID", "Buyer@Mail.com"}}}}},
                                             {"apple-id", "other@mail.com"}})}}));
  EXPECT_EQ(a.ID, 284882215);
  EXPECT_EQ(a.Name, "Alpha");
  EXPECT_EQ(a.Version, "2.1");
  EXPECT_TRUE(a.Offloaded);
  EXPECT_EQ(a.account, "Buyer@Mail.com");

  // Name falls back to the bundle name, then the store's name; the purchaser to the top-level keys.
  PhoneApp b = parsePhoneApp(phoneEntry(
      "com.b", {{"CFBundleName", "Beta"}, {"iTunesMetadata", metadata({{"itemId", 5.0}, {"userName", "u@m"}})}}));
  EXPECT_EQ(b.Name, "Beta");
  EXPECT_EQ(b.ID, 5);
  EXPECT_EQ(b.account, "u@m");
  PhoneApp c = parsePhoneApp(
      phoneEntry("com.c", {{"iTunesMetadata", metadata({{"itemId", 6}, {"itemName", "Gamma"}, {"appleId", "g@m"}})}}));
  EXPECT_EQ(c.Name, "Gamma");
  EXPECT_EQ(c.account, "g@m");

  // A purchase record that does not decode, or is not data, tells nothing.
  for (plist::Value bad : {plist::Value(plist::Data{"bplist00\x01"}), plist::Value("<plist/>"), plist::Value(7)}) {
    PhoneApp d = parsePhoneApp(phoneEntry("com.d", {{"iTunesMetadata", bad}, {"IsDemotedApp", "yes"}}));
    EXPECT_EQ(d.ID, 0);
    EXPECT_EQ(d.account, "");
    EXPECT_FALSE(d.Offloaded);
  }
}

TEST(PhoneApps, ListKeepsStoreAppsSortedAndMarksThePurchaser) {
  auto mk = [](std::int64_t id, const char* name, const char* account) {
    PhoneApp a;
    a.ID = id;
    a.Bundle = std::string("b.") + name;
    a.Name = name;
    a.account = account;
    return a;
  };
  std::vector<PhoneApp> apps{mk(3, "zeta", "Me@Mail.RU"), mk(0, "sideloaded", ""), mk(1, "Alpha", "someone@else"),
                             mk(2, "beta", ""), mk(0, "dev build", "me@mail.ru")};
  // Apps with ID 0 are skipped, two here, even one whose account matches. The rest sort by
  // lower-cased name, Mine is unset when either account is empty, and account is cleared in the
  // output.
  auto [list, skipped] = phoneList(apps, "me@mail.ru");
  EXPECT_EQ(skipped, 2);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Name, "Alpha");
  EXPECT_EQ(list[1].Name, "beta");
  EXPECT_EQ(list[2].Name, "zeta");
  EXPECT_EQ(list[0].Mine, std::optional<bool>(false));
  EXPECT_EQ(list[1].Mine, std::nullopt) << "no purchaser known";
  EXPECT_EQ(list[2].Mine, std::optional<bool>(true)) << "e-mails compare without case";
  for (const auto& a : list) EXPECT_EQ(a.account, "");

  auto [anon, n] = phoneList(apps, "");
  for (const auto& a : anon) EXPECT_EQ(a.Mine, std::nullopt);

  // Cyrillic names sort by their lower case too.
  auto [ru, m] = phoneList({mk(1, "Яндекс", ""), mk(2, "авито", ""), mk(3, "Банк", "")}, "");
  EXPECT_EQ(ru[0].Name, "авито");
  EXPECT_EQ(ru[1].Name, "Банк");
}

}  // namespace
}  // namespace kelvane::device
