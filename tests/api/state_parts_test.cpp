// The parts of the state document as the page reads them, byte for byte, from snapshots made
// by hand.
#include <gtest/gtest.h>

#include "api/state_parts.h"
#include "core/messages.h"

namespace kelvane::api {
namespace {

using namespace std::chrono_literals;

// Copies each key of a StateDoc into an ordered_json object in the order iterating the document
// yields them; ordered_json keeps that order, so the expected strings below also pin the order of
// the keys.
nlohmann::ordered_json joined(const StateDoc& doc) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [k, v] : doc) out[k] = v;
  return out;
}

// Only id, kind, title, stage, pct, bytes, done, appId and started reach the page here: Profile,
// cancel, Install, Version and Fit never show, and a fresh Job is sent as stage "queued", pct -1
// and bytes 0 without those being set.
TEST(JobJSON, PrivateAndEmptyFieldsStayOut) {
  Job j;
  j.ID = 7;
  j.Kind = JobKind::download;
  j.Title = "<App>";
  j.Profile = "p1";
  j.AppID = 42;  // sent: the page finds the app's row and versions by it
  j.cancel = Cancel();
  j.Install = true;  // what a retry asks for again stays in the program
  j.Version = "900001";
  j.Fit = true;
  j.Started = 100;
  auto o = jobJSON(j);
  EXPECT_EQ(
      o.dump(),
      R"({"id":7,"kind":"download","title":"<App>","stage":"queued","pct":-1,"bytes":0,"done":false,"appId":42,"started":100})");
  // Once given a value, each of these nine fields appears under the page's name for it, e.g.
  // MinIOS as "minIos".
  j.Error = "e";
  j.File = "f";
  j.Account = "a";
  j.Note = "n";
  j.Canceled = true;
  j.Total = 1000;
  j.Speed = 10;
  j.MinIOS = "16.0";
  j.Step = "s";
  auto full = jobJSON(j);
  for (const char* key : {"error", "file", "account", "note", "canceled", "total", "speed", "minIos", "step"})
    EXPECT_TRUE(full.contains(key)) << key;
}

TEST(JobJSON, KindsAndStagesByTheNamesThePageKnows) {
  // The enum's cancelled is sent with the page's single-l spelling "canceled".
  const std::pair<JobStage, const char*> stages[] = {
      {JobStage::queued, "queued"},
      {JobStage::ipatool, "ipatool"},
      {JobStage::appleDownload, "apple-download"},
      {JobStage::appleVerify, "apple-verify"},
      {JobStage::appleExtract, "apple-extract"},
      {JobStage::appleInstall, "apple-install"},
      {JobStage::appleService, "apple-service"},
      {JobStage::download, "download"},
      {JobStage::connect, "connect"},
      {JobStage::upload, "upload"},
      {JobStage::install, "install"},
      {JobStage::done, "done"},
      {JobStage::cancelled, "canceled"},
  };
  // One Job is reused; each loop changes only the field it checks.
  Job j;
  for (auto [stage, name] : stages) {
    j.Stage = stage;
    EXPECT_EQ(jobJSON(j)["stage"], name);
  }
  for (auto [kind, name] : {std::pair{JobKind::setup, "setup"}, std::pair{JobKind::download, "download"},
                            std::pair{JobKind::install, "install"}}) {
    j.Kind = kind;
    EXPECT_EQ(jobJSON(j)["kind"], name);
  }
}

TEST(DeviceKeys, ConnectedUsableTroubledAndAbsentPhones) {
  struct Case {
    device::DeviceSnapshot snap;
    const char* want;
  };
  // The snapshot is device facts, session number and optional installed apps. A detached phone
  // yields only connected and problem; no installed list yields null, an empty one yields {}, and
  // installed apps come out ordered by bundle ("a.first" before "com.example.maps") whatever order
  // they were given in.
  const Case cases[] = {
      {{{.Connected = false, .Problem = "no_usbmuxd"}, 0, std::nullopt},
       R"({"device":{"connected":false,"problem":"no_usbmuxd"},"deviceSession":0,"installed":null})"},
      {{{.Connected = true, .UDID = "udid-a", .Name = "Anna's iPhone", .IOS = "17.5", .Model = "iPhone15,2"},
        1,
        device::InstalledApps{{"com.example.maps", "1.0"}, {"a.first", "2"}}},
       R"({"device":{"connected":true,"udid":"udid-a","name":"Anna's iPhone","ios":"17.5","model":"iPhone15,2"},)"
       R"("deviceSession":1,"installed":{"a.first":"2","com.example.maps":"1.0"}})"},
      {{{.Connected = true, .UDID = "udid-a", .Problem = "not_trusted", .Detail = "not_trusted"},
        7,
        device::InstalledApps{}},
       R"({"device":{"connected":true,"udid":"udid-a","problem":"not_trusted","detail":"not_trusted"},)"
       R"("deviceSession":7,"installed":{}})"},
  };
  // A fresh StateDoc per case keeps keys of one case out of the next.
  for (const auto& c : cases) {
    StateDoc doc;
    addDeviceKeys(doc, c.snap);
    EXPECT_EQ(joined(doc).dump(), c.want);
  }
}

// The active profile is the second one; the first has an empty label, and the expected output
// below gives it no "label" key at all.
accounts::AccountsSnapshot twoProfiles() {
  accounts::AccountsSnapshot s;
  s.activeID = "bbbbbbbbbbbb";
  s.profiles = {{"aaaaaaaaaaaa", "", "Ann Lee", "ann@example.com"},
                {"bbbbbbbbbbbb", "work", "Bob Ray", "bob@example.com"}};
  return s;
}

TEST(AccountKeys, NamesAndEmailsAreMaskedAndExpiredSignInsMarked) {
  auto s = twoProfiles();
  s.account = ipatool::Account{"Bob Ray", "bob@example.com"};
  s.accountKnown = true;
  s.expired = {"aaaaaaaaaaaa"};
  StateDoc doc;
  addAccountKeys(doc, s, true, App::Clock::now());
  EXPECT_EQ(doc["account"].dump(),
            R"({"known":true,"loggedIn":true,"info":{"name":"B. R.","email":"bo***@example.com"}})");
  EXPECT_EQ(doc["profiles"].dump(),
            R"({"active":"bbbbbbbbbbbb","list":[)"
            R"({"id":"aaaaaaaaaaaa","name":"A. L.","email":"an***@example.com","signInExpired":true},)"
            R"({"id":"bbbbbbbbbbbb","label":"work","name":"B. R.","email":"bo***@example.com"}]})");
}

TEST(AccountKeys, AnUnansweredCheckIsToldOnlyAfterFiveSecondsWhileIpatoolIsReady) {
  const auto now = App::Clock::now();
  const std::string slow =
      R"({"known":false,"loggedIn":false,"info":null,"wait":")" + std::string(accountmsg::kSignInCheckSlow) + R"("})";
  struct Case {
    const char* what;
    bool known;
    std::optional<App::Clock::duration> asking;  // since how long, before now
    bool toolReady;
    std::string want;
  };
  // "wait" appears only when the account is not yet known, ipatool is ready and the check has run
  // at least 5 s (4 s gives nothing). Without ipatool, known is reported true although
  // accountKnown is false.
  const Case cases[] = {
      {"not asking", false, std::nullopt, true, R"({"known":false,"loggedIn":false,"info":null})"},
      {"asking 4 s", false, 4s, true, R"({"known":false,"loggedIn":false,"info":null})"},
      {"asking 5 s", false, 5s, true, slow},
      {"no ipatool", false, 60s, false, R"({"known":true,"loggedIn":false,"info":null})"},
      {"answered", true, 60s, true, R"({"known":true,"loggedIn":false,"info":null})"},
  };
  for (const auto& c : cases) {
    auto s = twoProfiles();
    s.accountKnown = c.known;
    // Without a duration askingSince stays unset, i.e. no check is running.
    if (c.asking) s.askingSince = now - *c.asking;
    StateDoc doc;
    addAccountKeys(doc, s, c.toolReady, now);
    EXPECT_EQ(doc["account"].dump(), c.want) << c.what;
  }
}

TEST(IpatoolPart, FieldsInThePagesOrder) {
  // The keys come out as path, ready, version, avoided whatever order the fields are set in; an
  // empty part still writes all four.
  EXPECT_EQ(ipatoolJSON({}).dump(), R"({"path":"","ready":false,"version":"","avoided":false})");
  EXPECT_EQ(ipatoolJSON({.ready = true, .path = "/opt/ipatool", .version = "2.6.0", .avoided = true}).dump(),
            R"({"path":"/opt/ipatool","ready":true,"version":"2.6.0","avoided":true})");
}

// Empty app fields are left out and Removed adds "removed". Owned keys are the app ids as text in
// the order the snapshot gives them (2, 1, 1000), false answers included, and an id absent from
// the list is still sent.
TEST(CatalogPart, ListOwnedAndCounts) {
  catalog::CatalogState s;
  s.list = {{.ID = 2, .Name = "Two", .Bundle = "b.two", .Icon = "/icons/2.png", .Category = "c", .IconSHA = "ab"},
            {.ID = 1, .Name = "One", .Removed = true}};
  s.owned = {{2, true}, {1, false}, {1000, true}};
  s.left = 3;
  s.phoneLeft = 4;
  EXPECT_EQ(
      catalogJSON(s).dump(),
      R"({"list":[{"id":2,"name":"Two","bundle":"b.two","icon":"/icons/2.png","category":"c","iconSha":"ab"},)"
      R"({"id":1,"name":"One","removed":true}],"owned":{"2":true,"1":false,"1000":true},"left":3,"phoneLeft":4})");
  // An empty catalog state still writes all four keys.
  EXPECT_EQ(catalogJSON({}).dump(), R"({"list":[],"owned":{},"left":0,"phoneLeft":0})");
}

// name, path, size and modified are always written; minIos, title and library only once set, and
// in that order whatever order they were set in.
TEST(LibraryParts, EmptyFactsStayOutAndAnImportWithoutNamesSaysNull) {
  library::FileEntry f{.name = "broken.ipa", .path = "/out/broken.ipa", .size = 5, .modified = 1};
  EXPECT_EQ(libraryFileJSON(f).dump(), R"({"name":"broken.ipa","path":"/out/broken.ipa","size":5,"modified":1})");
  f.library = true;
  f.title = "Игра";
  f.minIOS = "15.0";
  EXPECT_EQ(libraryFileJSON(f).dump(),
            R"({"name":"broken.ipa","path":"/out/broken.ipa","size":5,"modified":1,"minIos":"15.0","title":"Игра",)"
            R"("library":true})");

  // Counts left unset come out as 0; no names gives null rather than an empty list.
  EXPECT_EQ(importJSON({.Known = 3}).dump(), R"({"added":0,"known":3,"damaged":0,"names":null})");
  EXPECT_EQ(importJSON({.Added = 1, .Names = {"Alpha"}}).dump(),
            R"({"added":1,"known":0,"damaged":0,"names":["Alpha"]})");
}

}  // namespace
}  // namespace kelvane::api
