/*
 * Tests how mergeCatalog lays a remote catalog over a local list, plus decodeRemoteCatalog's type
 * checks and reviewRemoteCatalog's per-entry notes. As the cases show, built-in entries keep their
 * order and new remote ids follow in remote order. A repeated id takes its last entry, and entries
 * with a non-positive id, a blank name or an over-long name are dropped or ignored. Icons not
 * accepted for the given domain, or with bad digests, are cleared while the entry stays.
 */
#include <gtest/gtest.h>

#include "catalog/catalog.h"

namespace kelvane::catalog {
namespace {

// Passed to every merge and review as the domain icon URLs are judged against.
constexpr std::string_view kDomain = "mzstatic.com";

// Linear search returning a pointer into list, valid while list is unchanged. nullptr proves an id
// was dropped.
const CatalogApp* find(const std::vector<CatalogApp>& list, std::int64_t id) {
  for (const auto& a : list)
    if (a.ID == id) return &a;
  return nullptr;
}

// A null remote returns the built-in list unchanged: 20 entries in order, none with an icon or
// marked removed.
TEST(MergeCatalog, WithoutARemoteCatalogTheBuiltInListStandsInItsOrder) {
  auto list = mergeCatalog(builtinCatalog(), nullptr, kDomain);
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list, builtinCatalog());
  EXPECT_EQ(list.front().Name, "Авито");
  EXPECT_EQ(list[2].ID, 6447614666);
  EXPECT_EQ(list.back().ID, 1149268260);
  for (const auto& a : list) EXPECT_TRUE(a.Icon.empty() && a.IconSHA.empty() && !a.Removed) << a.ID;
}

// Count: 20 built-ins minus the removed 417281773 leaves 19, plus the new 5001 and 5002 gives 21.
// The removed 999 was never local and adds nothing; 0, -4 and the blank 5003 are dropped.
TEST(MergeCatalog, RemoteEntriesCorrectRemoveAndExtend) {
  const std::string sha(64, 'a');
  RemoteCatalog remote{
      7,
      {
          {.ID = 564177498, .Name = "  VK  "},           // renamed, keeps bundle and category
          {.ID = 417281773, .Removed = true},            // removed, whatever its name
          {.ID = 999, .Name = "Gone", .Removed = true},  // not local: adds nothing
          {.ID = 5001, .Name = "New one", .Icon = "https://is1-ssl.mzstatic.com/image/a.png", .IconSHA = sha},
          {.ID = 455652438, .Name = std::string(81, 'x')},   // 81 characters: ignored
          {.ID = 1149268260, .Name = std::string(80, 'x')},  // 80: taken
          {.ID = 5002, .Name = "Twice, first"},
          {.ID = 0, .Name = "zero"},
          {.ID = -4, .Name = "negative"},
          {.ID = 5003, .Name = "   "},
          {.ID = 472951966, .Name = "ВТБ", .Icon = "https://IS1.mzstatic.com/x.png", .IconSHA = std::string(64, 'A')},
          {.ID = 5002, .Name = "Twice, last", .Category = "ai"},
          {.ID = 1435905858, .Name = "Лента", .Icon = "https://a.b.mzstatic.com/x.png"},
          {.ID = 6739530834, .Name = "MAX", .Icon = "https://is1.mzstatic.com.evil.example/x.png"},
          {.ID = 6751548294, .Name = "Clanstrix", .Icon = "http://is1.mzstatic.com/x.png", .IconSHA = "abc"},
      }};
  auto list = mergeCatalog(builtinCatalog(), &remote, kDomain);

  EXPECT_EQ(find(list, 417281773), nullptr);
  EXPECT_EQ(find(list, 999), nullptr);
  EXPECT_EQ(find(list, 0), nullptr);
  EXPECT_EQ(find(list, -4), nullptr);
  EXPECT_EQ(find(list, 5003), nullptr);
  ASSERT_EQ(list.size(), 19u + 2u);
  // Built-in apps first in their order, then new ones in remote order, an id listed twice once.
  EXPECT_EQ(list[0].ID, 564177498);
  EXPECT_EQ(list[19].ID, 5001);
  EXPECT_EQ(list[20].ID, 5002);
  // The later 5002 entry replaces the earlier one wholesale, Category included.
  EXPECT_EQ(list[20].Name, "Twice, last");
  EXPECT_EQ(list[20].Category, "ai");

  const CatalogApp* vk = find(list, 564177498);
  // The name is trimmed. Bundle and Category, left empty in the remote entry, keep their built-in
  // values.
  EXPECT_EQ(vk->Name, "VK");
  EXPECT_EQ(vk->Bundle, "com.vk.vkclient");
  EXPECT_EQ(vk->Category, "social");
  EXPECT_TRUE(vk->Icon.empty());

  // The 81-character name is ignored and the built-in entry stays as is; 80 is accepted, so 80 is
  // the longest name taken.
  EXPECT_EQ(*find(list, 455652438), builtinCatalog()[10]);
  EXPECT_EQ(find(list, 1149268260)->Name, std::string(80, 'x'));

  const CatalogApp* fresh = find(list, 5001);
  EXPECT_EQ(fresh->Icon, "https://is1-ssl.mzstatic.com/image/a.png");
  EXPECT_EQ(fresh->IconSHA, sha);
  // Icons off Apple's artwork servers and digests not in lower-case hex are cleared; the
  // entries themselves stay.
  for (std::int64_t id : {472951966LL, 1435905858LL, 6739530834LL, 6751548294LL}) {
    const CatalogApp* a = find(list, id);
    ASSERT_NE(a, nullptr) << id;
    EXPECT_TRUE(a->Icon.empty()) << id;
    EXPECT_TRUE(a->IconSHA.empty()) << id;
  }
  EXPECT_EQ(find(list, 472951966)->Name, "ВТБ");
}

// The 1200 distinct ids give the first 1000, 100001 through 101000.
TEST(MergeCatalog, TakesTheFirstThousandIdsOnly) {
  RemoteCatalog remote{1, {}};
  for (int i = 1; i <= 1200; ++i) remote.Apps.push_back({.ID = 100000 + i, .Name = "app " + std::to_string(i)});
  // A repeat of an accepted id after the limit changes nothing either.
  remote.Apps.push_back({.ID = 100001, .Name = "late rename"});
  auto list = mergeCatalog({}, &remote, kDomain);
  ASSERT_EQ(list.size(), 1000u);
  EXPECT_EQ(list.back().ID, 101000);
  EXPECT_EQ(list.front().Name, "app 1");
}

// Unlike Bundle and Category, an empty remote Icon and IconSHA wipe the local ones.
TEST(MergeCatalog, RemoteIconAndDigestAlwaysReplaceTheLocalOnes) {
  std::vector<CatalogApp> local{
      {.ID = 1, .Name = "a", .Icon = "https://x.mzstatic.com/a", .IconSHA = std::string(64, '1')}};
  RemoteCatalog remote{1, {{.ID = 1, .Name = "a"}}};
  auto list = mergeCatalog(local, &remote, kDomain);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].Icon.empty());
  EXPECT_TRUE(list[0].IconSHA.empty());
  // The inputs are not changed.
  EXPECT_EQ(local[0].IconSHA, std::string(64, '1'));
  EXPECT_EQ(remote.Apps[0].Name, "a");
}

// The unknown key "x" is ignored. The aggregate order shows fields map to ID, Name, Bundle, Icon,
// Removed, Category, IconSHA. Rejected inputs are: empty text, a non-object root, a string at,
// apps not an array, a non-object app, a string or fractional id, a numeric removed, and an at too
// large for a signed 64-bit value.
TEST(DecodeRemoteCatalog, TypesAreChecked) {
  auto ok = decodeRemoteCatalog(
      R"({"at":12,"apps":[{"id":5,"name":"n","bundle":"b","icon":"i","removed":true,"category":"bank","iconSha":"s","x":1}]})");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->At, 12);
  ASSERT_EQ(ok->Apps.size(), 1u);
  EXPECT_EQ(ok->Apps[0], (CatalogApp{5, "n", "b", "i", true, "bank", "s"}));
  for (const char* bad : {"", "[]", R"({"at":"1"})", R"({"apps":{}})", R"({"apps":[1]})", R"({"apps":[{"id":"5"}]})",
                          R"({"apps":[{"id":1.5}]})", R"({"apps":[{"removed":1}]})", R"({"at":18446744073709551615})"})
    EXPECT_FALSE(decodeRemoteCatalog(bad)) << bad;
}

TEST(DecodeRemoteCatalog, TheIpatoolSteeringIsOptionalAndChecked) {
  // A missing ipatool key leaves the optional empty, while an empty object gives a default
  // Steering.
  auto none = decodeRemoteCatalog(R"({"at":1})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Ipatool);  // an older document: the build settings stay
  auto steered = decodeRemoteCatalog(R"({"at":1,"ipatool":{"pin":"v2.5.1","avoid":["2.6.0","v2.6.1"]}})");
  ASSERT_TRUE(steered) << steered.error().text();
  ASSERT_TRUE(steered->Ipatool);
  // Avoid entries lose a leading "v" ("v2.6.1" becomes "2.6.1") while the pin keeps it.
  // steeringJSON writes that normalized form back.
  EXPECT_EQ(*steered->Ipatool, (ipatool::Steering{"v2.5.1", {"2.6.0", "2.6.1"}}));
  EXPECT_EQ(steeringJSON(*steered->Ipatool).dump(), R"({"pin":"v2.5.1","avoid":["2.6.0","2.6.1"]})");
  auto empty = decodeRemoteCatalog(R"({"at":1,"ipatool":{}})");
  ASSERT_TRUE(empty && empty->Ipatool);
  EXPECT_EQ(*empty->Ipatool, ipatool::Steering{});
  // The pin goes into a GitHub address: nothing but a release tag passes.
  for (const char* bad :
       {R"({"ipatool":"v2.5.1"})", R"({"ipatool":{"pin":"../../evil"}})", R"({"ipatool":{"pin":"v2.5.1?x=1"}})",
        R"({"ipatool":{"pin":"latest"}})", R"({"ipatool":{"avoid":"2.6.0"}})", R"({"ipatool":{"avoid":["2.6"]}})",
        R"({"ipatool":{"avoid":[260]}})"})
    EXPECT_FALSE(decodeRemoteCatalog(bad)) << bad;
}

// Each note carries its index in remote.Apps. "fine" gets none, and the duplicate id 1 is noted on
// the later entry, index 4.
TEST(ReviewRemoteCatalog, SaysWhatTheMergeWouldDropOrClean) {
  RemoteCatalog remote{1,
                       {{.ID = 1, .Name = "fine"},
                        {.ID = 0, .Name = "zero"},
                        {.ID = 2, .Name = ""},
                        {.ID = 3, .Name = "x", .Icon = "https://evil.example/x.png"},
                        {.ID = 1, .Name = "again"}}};
  auto notes = reviewRemoteCatalog(remote, kDomain);
  ASSERT_EQ(notes.size(), 4u);
  EXPECT_EQ(notes[0].index, 1u);
  EXPECT_EQ(notes[0].note, "dropped: id is not a positive number");
  EXPECT_EQ(notes[1].note, "dropped: empty name");
  EXPECT_EQ(notes[2].index, 3u);
  EXPECT_TRUE(notes[2].note.starts_with("icon cleared")) << notes[2].note;
  EXPECT_EQ(notes[3].note, "replaces an earlier entry with the same id");
}

}  // namespace
}  // namespace kelvane::catalog
